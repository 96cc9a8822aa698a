// What the Bridge server's parts share for the life of the process: the
// three process-wide locks, the session mode and the hand-off to the main
// window. Owned by the main window (THauptForm); everything else holds a
// reference.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "server/web/Metrics.h"
#include "server/web/TlsContext.h"

namespace tarvo::server {

class TSpooler;         // server/spool/Spooler.h
class TAttachmentPool;  // server/web/AttachmentPool.h

struct ServerContext {
  // Serialises changes of the configuration from request threads and the
  // processing of database events.
  std::mutex EventLock;
  // Serialises every RTF-to-text conversion.
  std::mutex RtfLock;
  // Guards admission and release of report jobs and the cache cleanup. A
  // slot lock may be held when this is taken, never the other way round.
  std::mutex SpoolerLock;

  // No graphical session: no dialogs, no refresh messages.
  bool Session0 = false;

  // Posts CM_REFRESH_UI to the main window (queued onto the GUI thread).
  // Empty when no window listens. Callers skip it in session-0 mode.
  std::function<void()> PostRefreshUI;

  // The figures for monitoring ("/v2/metrics", "/v2/health") and the
  // results of the background checks. Declared before the spooler and the
  // attachment pool, whose threads report here, so that it outlives them.
  TServerMetrics Metrics;

  // The report spooler; set by the host for its lifetime, read by the
  // report action. Empty: report requests are refused as unavailable.
  std::shared_ptr<TSpooler> Spooler;

  // The attachments the web modules' requests take and give back; created
  // by the listener before its first request, detached by its Stop. Empty:
  // every request attaches and detaches on its own.
  std::shared_ptr<TAttachmentPool> Attachments;

  // The listener's TLS context while it speaks HTTPS (empty: plain HTTP).
  // Set by the listener's Start, replaced by a reload of the certificate;
  // read by every new connection, the status page and the figures.
  TTlsHolder Tls;

  // Open HTTP connections, shown in the status bar.
  std::atomic<int> OpenConnections{0};

  // The port the listener serves while it runs, 0 while it is stopped. Set
  // by the host on the GUI thread; the service supervision reads it.
  std::atomic<int> ListeningPort{0};
};

}  // namespace tarvo::server
