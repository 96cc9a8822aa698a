/*
 * Bounded thread pool: Submit queues a task and either leaves it to an idle worker or starts one
 * more thread. Each thread loops in Work, and Stop lets the queue drain before it joins the
 * threads. mutex_ guards the queue, the thread list, idle_ and stopping_.
 */
#include "server/web/WorkerPool.h"

namespace tarvo::server {

bool TWorkerPool::Submit(std::function<void()>& task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  const int waiting = static_cast<int>(tasks_.size());
  // Capacity is idle threads plus threads still allowed, plus the queue. With maxThreads_ 2, both
  // started and busy, and maxQueued_ 10, free is 0, so once ten tasks wait the next Submit is
  // refused.
  const int free = idle_ + (maxThreads_ - static_cast<int>(threads_.size()));
  if (waiting >= free + maxQueued_) return false;
  tasks_.push_back(std::move(task));
  // waiting was counted before the push, so this branch means an idle thread is there to take the
  // task.
  if (waiting < idle_) {
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  if (static_cast<int>(threads_.size()) < maxThreads_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread now: the task waits for one of the running threads.
      if (threads_.empty()) {
        // Only with no thread at all is the task handed back through the reference, and Submit
        // reports failure as if the pool were full.
        task = std::move(tasks_.back());
        tasks_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void TWorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    // Returns only on an empty queue, so tasks queued before Stop still run.
    if (tasks_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Releases the task's captures before the mutex is taken again.
    task = nullptr;
    lock.lock();
  }
}

void TWorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock, which the workers need to end their loop. threads_
    // left empty lets a later Submit start new threads.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

bool TWorkerPool::CanTake() const {
  std::lock_guard lock(mutex_);
  const int free = idle_ + (maxThreads_ - static_cast<int>(threads_.size()));
  return !stopping_ && static_cast<int>(tasks_.size()) < free + maxQueued_;
}

int TWorkerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

}  // namespace tarvo::server
