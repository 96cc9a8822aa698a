// The HTTP listener of the Bridge server: the configured port on all
// interfaces, one request per connection (no keep-alive). One thread reads
// every request head (HeadPhase.h); a connection takes a worker thread only
// once its head is complete and admitted, and a pool of TWebModul instances
// of which at most 32 are busy at once answers. While it runs, the requests take their database attachments
// from ServerContext::Attachments (created by the first Start); Stop
// detaches them all.
//
// What a client can hold is bounded (TListenerLimits):
// - the credentials are checked from the headers before any body byte is
//   read; a refused request gets its 401 at once;
// - reading a request (headers and body) has an overall deadline, writing
//   the answer has one too;
// - one peer address holds at most MaxConnectionsPerPeer connections;
// - at most MaxHeadConnections connections are still sending their heads;
//   at that bound the one sending longest gives way to a new one;
// - a body is held in memory only up to MaxBodyBytes (413 beyond); the
//   byte value of "/v2/executestream" is not held at all but streamed to
//   the database while the statement runs;
// - a request that finds all 32 modules busy waits up to ModuleWait for
//   one, then gets 503 "Zu viele gleichzeitige Verbindungen" with
//   "Retry-After".
// GET and HEAD "/" (the status page the Watchdog polls) take no module:
// the listener's TStatusPage builds at most four pages at once beside the
// modules, with the page's own bounds (WebStatus.h); Stop ends its database
// check.
//
// While it runs, the attachment pool's housekeeping checks the configured
// database and reports to ServerContext::Metrics (the "database" check).
// Every request is counted in ServerContext::Metrics; "/v2/health" and "/v2/metrics" are answered
// here without a web module (WebMonitor.h).
//
// Threads: Start and Stop are called from one thread (the main window's);
// the counters of ServerContext change on the head phase's thread and the
// workers, which also call PostRefreshUI unless in session-0 mode.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/Error.h"
#include "server/ServerContext.h"
#include "server/web/ListenerLimits.h"

namespace tarvo::server {

// The listener could not be opened: `Why` tells a port another program
// holds and a port this program may not open from every other failure;
// what() is the system's text.
class EListenerStart : public ETarvoError {
 public:
  enum class Reason { PortTaken, PortForbidden, Other };
  EListenerStart(const std::string& what, Reason why) : ETarvoError(what), why_(why) {}
  Reason Why() const { return why_; }

 private:
  Reason why_;
};

class TWebServer {
 public:
  explicit TWebServer(ServerContext& context, TListenerLimits limits = {});
  ~TWebServer();  // stops
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Binds Konfiguration().TarvoServerPort and starts serving; raises
  // std::runtime_error with the reason when the port cannot be bound.
  // With HTTPS-ZERTIFIKAT or HTTPS-SCHLUESSEL set, the certificate chain
  // and key are read first and the listener speaks HTTPS only; a chain or
  // key that cannot be used raises TTlsError (TlsContext.h) and nothing is
  // bound: there is no fallback to plain HTTP.
  void Start();
  // Reads the certificate chain and key again (a renewed certificate): new
  // connections get the new one, connections in flight keep theirs. Raises
  // TTlsError and keeps the one in use when the new files cannot be used.
  // Returns the new context; null (nothing done) when the listener is not
  // running or speaks plain HTTP.
  std::shared_ptr<const TTlsContext> ReloadTls();
  // Stops accepting and ends the connections still reading a request at
  // once; requests that are running get StopGrace to be answered, then
  // their connections are ended too. Returns when every connection thread
  // has finished: a thread still inside a database call finishes it first.
  void Stop();
  bool Active() const;
  int Port() const;  // the bound port while active

  // Module pool figures since the last Start: the most modules busy at the
  // same time, and the requests refused because all 32 were busy.
  int PeakBusyModules() const;
  int RefusedRequests() const;
  // Requests waiting for a module now.
  int WaitingRequests() const;
  // Connections refused since the last Start because their peer address
  // already held MaxConnectionsPerPeer.
  int RefusedPeerConnections() const;
  // The id of the idle pooled attachment used longest ago (the one that
  // keeps the database open), 0 while none is idle.
  int64_t HeldAttachmentId() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::server
