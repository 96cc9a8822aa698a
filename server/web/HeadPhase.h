// The listener's head phase: one thread that accepts connections and reads
// their request heads without a thread per connection (TSocketPoller over
// the sockets, THeadParser over their bytes), enforces the head deadline,
// and judges each complete head: a refusal (401, 413, 400, 408, 503) is
// written and the connection drained and closed here, on the same thread;
// an admitted head (credentials and route checked once, here) is handed
// with its connection to a worker (TExchange) for its body and its action.
//
// Bounds: a peer address holds at most MaxConnectionsPerPeer connections
// (head phase and workers together; the next gets 503 with Retry-After);
// at most MaxHeadConnections connections of all addresses are in the head
// phase: a new connection at that bound makes the one that has been in the
// head phase longest give way (it is closed without an answer, counted as
// a time-out), so slow clients cannot shut out new ones.
//
// Threads: Start and Stop from the thread that owns the listener; the rest
// runs on the head phase's own thread, which Stop joins after closing every
// connection it still holds.
#pragma once

#include <memory>
#include <thread>

#include "server/web/Listener.h"

namespace tarvo::server {

class THeadPhase {
 public:
  // `listenFd`: the listening socket, owned by the caller and open until
  // Stop has returned.
  THeadPhase(TListener& listener, int listenFd);
  ~THeadPhase();  // stops
  THeadPhase(const THeadPhase&) = delete;
  THeadPhase& operator=(const THeadPhase&) = delete;

  // Raises std::runtime_error when the poller cannot be made.
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace tarvo::server
