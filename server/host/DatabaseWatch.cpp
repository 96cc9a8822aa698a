/*
 * Runs the periodic database check on a thread of its own. Start launches Loop, which reads the
 * path, checks it, hands the result to the report callback and then sleeps for the interval on a
 * condition variable. Stop sets stop_ and wakes the thread so that it returns. An empty path is
 * reported as an error without any check, and the default check wraps the status page's
 * TStatusDatabaseCheck.
 */
#include "server/host/DatabaseWatch.h"

#include <memory>

#include "server/web/WebStatus.h"

namespace tarvo::server {
namespace {

TDatabaseWatch::Check StatusPageCheck() {
  // Shared by the checks of one watch: a check still running past its
  // bound is waited for by the next instead of starting a second attach.
  auto check = std::make_shared<TStatusDatabaseCheck>();
  // The lambda holds a copy of the shared_ptr, so the check object lives as long as the returned
  // function.
  return [check](const std::string& path, std::chrono::milliseconds bound) {
    TDatabaseWatch::Result r;
    r.Path = path;
    const TStatusDatabaseCheck::Result c = check->Run(path, bound);
    r.Ok = !c.Failed;
    if (c.Failed) r.Error = c.Text;
    return r;
  };
}

}  // namespace

TDatabaseWatch::TDatabaseWatch(Report report, Options options, Check check)
    : report_(std::move(report)), options_(options), check_(check ? std::move(check) : StatusPageCheck()) {}

TDatabaseWatch::~TDatabaseWatch() { Stop(); }

void TDatabaseWatch::Start(std::function<std::string()> path) {
  // Joining any earlier thread first keeps at most one Loop running. Stop takes mutex_ itself, so
  // it must run before the lock here is taken.
  Stop();
  std::lock_guard lock(mutex_);
  stop_ = false;
  thread_ = std::thread(&TDatabaseWatch::Loop, this, std::move(path));
}

void TDatabaseWatch::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    // The thread is moved out under the lock but joined after the lock is released, because Loop
    // needs mutex_ to see stop_ and return. Joining while holding the lock would deadlock.
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

bool TDatabaseWatch::Running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && !stop_;
}

void TDatabaseWatch::Loop(std::function<std::string()> path) {
  bool first = true;
  for (;;) {
    Result r;
    const std::string p = path();
    if (p.empty()) {
      r.Path = p;
      r.Error = "DATENBANKPFAD is empty";
    } else {
      r = check_(p, options_.bound);
    }
    {
      std::lock_guard lock(mutex_);
      // A result obtained after Stop is dropped, not reported.
      if (stop_) return;
    }
    report_(r, first);
    first = false;
    std::unique_lock lock(mutex_);
    // The predicate makes wait_for return true when stop_ was set before or during the wait. A
    // Stop that arrives while report_ runs is therefore not missed.
    if (wake_.wait_for(lock, options_.interval, [&] { return stop_; })) return;
  }
}

}  // namespace tarvo::server
