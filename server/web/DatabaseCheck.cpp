/*
 * Runs the database check on its own thread or on the caller's. Start launches Run. Run calls
 * RunOnce, then waits on wake_ for interval_. Stop sets stopping_ under mutex_, notifies wake_ and
 * joins the thread. RunOnce begins from the stored result, so fields it does not set carry over,
 * and then stores the new result.
 */
#include "server/web/DatabaseCheck.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/IBTarvo.h"
#include "common/Konfiguration.h"
#include "server/web/AttachmentPool.h"

namespace tarvo::server {

// Example: asking for 10 ms gives 50 ms; asking for an hour gives 10 minutes.
TDatabaseCheck::TDatabaseCheck(TServerMetrics& metrics, std::chrono::milliseconds interval)
    : metrics_(metrics), interval_(std::clamp(interval, kMinInterval, kMaxInterval)) {}

TDatabaseCheck::~TDatabaseCheck() { Stop(); }

void TDatabaseCheck::Start() {
  std::lock_guard lock(mutex_);
  // A running thread makes a second Start do nothing.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void TDatabaseCheck::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TCheckResult TDatabaseCheck::RunOnce() {
  // LastError and LastErrorAt from an earlier failure stay in place after a later success.
  TCheckResult result = metrics_.Check(TCheck::Database);
  const auto start = std::chrono::steady_clock::now();
  result.LastRun = std::chrono::system_clock::now();
  std::string error;
  const std::string path = Konfiguration().Datenbankpfad.get();
  if (path.empty()) {
    error = "DATENBANKPFAD is empty";
  } else {
    try {
      db::TAttachment attachment = db::TAttachment::Attach(path, TAttachmentPool::kConnectTimeoutSeconds);
      // A connect that succeeds without an answer counts as a failure too; a thrown error gives
      // its own text.
      if (!attachment.Alive()) error = "the database did not answer";
      attachment.Detach();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  result.Duration = std::chrono::steady_clock::now() - start;
  if (error.empty()) {
    result.State = "ok";
  } else {
    result.State = "failing";
    result.LastError = error;
    result.LastErrorAt = result.LastRun;
  }
  metrics_.SetCheck(TCheck::Database, result);
  return result;
}

void TDatabaseCheck::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The lock is released during the check, so Stop can set stopping_ without waiting; the wait's
    // predicate then ends at once.
    lock.unlock();
    RunOnce();
    lock.lock();
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

}  // namespace tarvo::server
