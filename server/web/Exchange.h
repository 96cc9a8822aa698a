// One admitted request on a worker thread: its body (framed by the head,
// read within the body deadline), its answer by the status page, the
// monitor or a leased TWebModul, and the answer written within the write
// deadline. Built by the head phase when a head is complete, admitted and
// authenticated; registered in the listener's book from then until it is
// destroyed, so Stop can end its connection.
//
// Threads: built on the head phase's thread, run and destroyed on a worker;
// Abort and Working from the thread that stops the listener, under the
// book's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/web/ConnectionIo.h"
#include "server/web/HttpFraming.h"
#include "server/web/Listener.h"
#include "server/web/Routes.h"

namespace tarvo::server {

// What the head phase hands over.
struct THandOver {
  std::unique_ptr<TConnectionIo> Io;
  TRequestHead Head;
  std::string Pending;            // body bytes read with the head
  const TRoute* Route = nullptr;  // nullptr: no route matches
  bool Streamed = false;          // the body is streamed to the action
  std::chrono::steady_clock::time_point HeadRead;
};

class TExchange {
 public:
  TExchange(TListener& listener, THandOver handOver);
  ~TExchange();
  TExchange(const TExchange&) = delete;
  TExchange& operator=(const TExchange&) = delete;

  // Serves the request; never throws (failures are logged).
  void Run();
  // Whether its action or page runs (else it is still reading the body).
  bool Working() const { return working_.load(); }
  // Ends the connection: blocked reads and writes return at once.
  void Abort() { handOver_.Io->Abort(); }

 private:
  void Serve();
  void Send(TWebResponse& response, bool headOnly = false);
  void SendRefusal(const ERefused& refusal);

  TListener& listener_;
  THandOver handOver_;
  std::string peer_;
  size_t route_;
  int status_ = 0;
  std::atomic<bool> working_{false};
};

}  // namespace tarvo::server
