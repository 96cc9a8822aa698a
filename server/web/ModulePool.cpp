#include "server/web/ModulePool.h"

#include <algorithm>

namespace tarvo::server {

// An idle or new module; waits up to `wait` while kMaxBusyModules are
// busy, then gives an empty lease. Waiting requests are served in the
// order they came: a module that comes free goes to the longest waiter.
TModulePool::Lease TModulePool::Acquire(std::chrono::milliseconds wait) {
  std::unique_ptr<TWebModul> module;
  {
    std::unique_lock lock(mutex_);
    if (busy_ < kMaxBusyModules && waiting_.empty()) {
      ++busy_;
      context_.Metrics.ModulesBusy.Set(busy_);
    } else {
      context_.Metrics.ModuleWaits.Add();
      const auto me = std::make_shared<Waiter>();
      waiting_.push_back(me);
      me->woken.wait_for(lock, wait, [&] { return me->granted; });
      if (!me->granted) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), me));
        ++refused_;
        return {};
      }
      // The releasing request counted this one as busy already.
    }
    if (busy_ > peak_) peak_ = busy_;
    if (!idle_.empty()) {
      module = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!module) {
    try {
      module = std::make_unique<TWebModul>(context_);
    } catch (...) {
      Release();
      throw;
    }
  }
  return Lease(this, std::move(module));
}

void TModulePool::Release(std::unique_ptr<TWebModul> module) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (module) idle_.push_back(std::move(module));
    if (waiting_.empty()) {
      --busy_;
      context_.Metrics.ModulesBusy.Set(busy_);
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
  }
  next->woken.notify_one();
}

}  // namespace tarvo::server
