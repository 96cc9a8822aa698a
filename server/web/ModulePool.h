// The listener's pool of TWebModul instances: idle ones are kept for re-use
// and at most kMaxBusyModules are leased at once; a request that finds them
// all busy waits a bounded time, in the order requests came.
//
// Threads: any worker thread. Clear is called by Stop after every worker
// has finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "server/ServerContext.h"
#include "server/web/Web.h"

namespace tarvo::server {

inline constexpr int kMaxBusyModules = 32;

// Idle modules are kept for re-use; at most kMaxBusyModules are leased.
class TModulePool {
 public:
  explicit TModulePool(ServerContext& context) : context_(context) {}

  class Lease {
   public:
    Lease() = default;
    Lease(TModulePool* pool, std::unique_ptr<TWebModul> module) : pool_(pool), module_(std::move(module)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && module_) pool_->Return(std::move(module_));
    }
    TWebModul* get() const { return module_.get(); }
    explicit operator bool() const { return module_ != nullptr; }

   private:
    TModulePool* pool_ = nullptr;
    std::unique_ptr<TWebModul> module_;
  };

  // An idle or new module; waits up to `wait` while kMaxBusyModules are
  // busy, then gives an empty lease. Waiting requests are served in the
  // order they came: a module that comes free goes to the longest waiter.
  // Raises what creating a module raises.
  Lease Acquire(std::chrono::milliseconds wait);

  int Peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  int Refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  int Waiting() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiting_.size());
  }
  void ResetFigures() {
    std::lock_guard lock(mutex_);
    peak_ = busy_;
    refused_ = 0;
  }

  // Frees the idle modules (and with them their connections).
  void Clear() {
    std::vector<std::unique_ptr<TWebModul>> idle;
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }

 private:
  void Return(std::unique_ptr<TWebModul> module) { Release(std::move(module)); }

  // Keeps `module` (if any) for re-use and hands the place to the longest
  // waiter, or frees it. The waiter is woken after the lock is let go, so
  // that it does not wake only to wait for the lock this thread still
  // holds; the shared Waiter outlives a waiter that has given up meanwhile.
  void Release(std::unique_ptr<TWebModul> module = nullptr);

  struct Waiter {
    bool granted = false;  // guarded by mutex_
    std::condition_variable woken;
  };

  ServerContext& context_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  int busy_ = 0;
  int peak_ = 0;
  int refused_ = 0;
  std::vector<std::unique_ptr<TWebModul>> idle_;
};

}  // namespace tarvo::server
