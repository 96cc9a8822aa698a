// What the parts of one running listener share (inside server/web only):
// the limits, the module pool, the status page, the worker threads, and the
// book of open connections by peer address (Listener.cpp). TWebServer
// (WebServer.cpp) owns it; the head phase (HeadPhase.h) accepts
// connections and reads their heads; an exchange (Exchange.h) serves one
// admitted request on a worker.
//
// Threads: the head phase's thread and the workers; the book is guarded by
// `mutex`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "server/ServerContext.h"
#include "server/web/ConnectionIo.h"
#include "server/web/ListenerLimits.h"
#include "server/web/ModulePool.h"
#include "server/web/TlsConnection.h"
#include "server/web/WebError.h"
#include "server/web/WebStatus.h"
#include "server/web/WorkerPool.h"

namespace tarvo::server {

class TExchange;

struct TListener {
  TListener(ServerContext& c, const TListenerLimits& l)
      : context(c), limits(l), modules(c), workers(l.MaxWorkers, l.MaxQueuedRequests) {
    statusPage.SetTls(&c.Tls);
  }

  ServerContext& context;
  const TListenerLimits limits;
  TModulePool modules;
  // GET and HEAD "/", served beside the modules.
  TStatusPage statusPage;
  TWorkerPool workers;
  // Makes the byte I/O of an accepted socket (plain TCP unless another
  // layer, such as TLS, is set before Start); called on the head phase's
  // thread, owns `fd` from then on.
  // Here: TLS around it while ServerContext::Tls holds a context (the one
  // current when the connection is accepted).
  std::function<std::unique_ptr<TConnectionIo>(int fd, std::string peer)> makeConnection =
      [this](int fd, std::string peer) -> std::unique_ptr<TConnectionIo> {
    std::unique_ptr<TConnectionIo> plain = std::make_unique<TPlainConnection>(fd, std::move(peer));
    if (std::shared_ptr<const TTlsContext> tls = context.Tls.Get())
      return std::make_unique<TTlsConnection>(std::move(plain), std::move(tls));
    return plain;
  };

  // Counts a new connection of `peer` (open until CloseConnection); true
  // when the address now holds more than MaxConnectionsPerPeer.
  bool OpenConnection(const std::string& peer);
  void CloseConnection(const std::string& peer);
  // Counts a refusal in the metrics.
  void Refuse(TRefusal reason) { context.Metrics.CountRefusal(reason); }

  // The book: connections by peer address, the exchanges handed to
  // workers (for Stop), whether the listener is stopping.
  std::mutex mutex;
  std::condition_variable closed;
  std::set<TExchange*> exchanges;
  std::map<std::string, int> perPeer;
  bool stopping = false;
  std::atomic<int> refusedPeers{0};

 private:
  void Refresh();
};

}  // namespace tarvo::server
