// The listener's worker threads: a request whose head is complete and
// admitted runs on one of them for its body, its action and its answer.
// Threads are started as work comes, up to MaxThreads, and kept until Stop;
// beyond them at most MaxQueued tasks wait.
//
// Threads: Submit from any thread; Stop from the listener's owner, once the
// tasks' connections have been ended (it waits for every task, queued ones
// included, to finish).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvo::server {

class TWorkerPool {
 public:
  TWorkerPool(int maxThreads, int maxQueued) : maxThreads_(maxThreads), maxQueued_(maxQueued) {}
  ~TWorkerPool() { Stop(); }
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Runs `task` on a worker; false (and `task` untouched) when every
  // thread is busy and the queue is full, or the pool is stopping. A task
  // must not throw.
  bool Submit(std::function<void()>& task);
  // Whether Submit would take a task now.
  bool CanTake() const;
  // Lets the queued and running tasks finish, then joins every thread.
  // Submit refuses meanwhile; a later Submit starts threads again.
  void Stop();
  int Threads() const;

 private:
  void Work();

  const int maxThreads_;
  const int maxQueued_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tarvo::server
