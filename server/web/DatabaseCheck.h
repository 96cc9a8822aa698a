// The background check of the configured database: every interval a thread
// attaches to DATENBANKPFAD (the connect bounded by
// TAttachmentPool::kConnectTimeoutSeconds), makes one round trip and
// detaches, and records the outcome as the "database" check of
// TServerMetrics. The health answer and the metrics read that result, so
// neither ever attaches or waits on the network.
//
// Owner: TWebServer starts it with the listener and stops it with it. Stop
// wakes the thread and joins it; an attach in progress finishes first,
// which the connect bound keeps short.
//
// Threads: Start and Stop from one thread (the listener's owner).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/web/Metrics.h"

namespace tarvo::server {

class TDatabaseCheck {
 public:
  // Bounds of the interval a caller may ask for.
  static constexpr std::chrono::milliseconds kMinInterval{50};
  static constexpr std::chrono::milliseconds kMaxInterval{std::chrono::minutes(10)};

  // `metrics` must outlive the check.
  TDatabaseCheck(TServerMetrics& metrics, std::chrono::milliseconds interval);
  ~TDatabaseCheck();  // stops
  TDatabaseCheck(const TDatabaseCheck&) = delete;
  TDatabaseCheck& operator=(const TDatabaseCheck&) = delete;

  // Starts the thread; the first check runs at once. No-op while running.
  void Start();
  void Stop();

  // One check on the calling thread; records and returns its result.
  TCheckResult RunOnce();

 private:
  void Run();

  TServerMetrics& metrics_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
  std::thread thread_;
};

}  // namespace tarvo::server
