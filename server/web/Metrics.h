// The Bridge server's figures for monitoring: what the listener, the
// attachment pool, the report spooler and the event forwarding count, and
// the results of the background checks that the health answer reads.
//
// One TServerMetrics lives in ServerContext for the life of the process; it
// is the one source of the figures that "/v2/metrics", "/v2/health" and the
// window show. Counting is cheap enough for the request path: every counter
// and gauge is a relaxed atomic in a fixed array (by route, by status
// class, by bucket), so counting takes no lock and allocates nothing. The
// check results (texts and times) sit behind a small mutex that only the
// checks and the health answer take.
//
// Threads: every method may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <algorithm>

#include "server/web/WebError.h"

namespace tarvo::server {

// A count that only grows.
class TCounter {
 public:
  void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class TGauge {
 public:
  void Set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Upper bounds (seconds) of the request latency buckets: from half a
// millisecond (a one-row query on a pooled attachment) to 30 s (the read
// and write deadlines).
inline constexpr std::array<double, 15> kRequestSecondsBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                 0.25,   0.5,   1,      2.5,   5,    10,    30};
// Upper bounds (seconds) of the report job duration buckets.
inline constexpr std::array<double, 11> kReportSecondsBounds = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 120};

// A histogram over fixed bounds. Buckets are kept apart (not cumulative)
// and added up when read; the count is the sum of the buckets, so a reader
// never sees a count that differs from its +Inf bucket.
template <const auto& Bounds>
class THistogram {
 public:
  static constexpr size_t kBuckets = std::tuple_size_v<std::remove_cvref_t<decltype(Bounds)>> + 1;

  void Observe(std::chrono::nanoseconds elapsed) noexcept {
    const int64_t ns = std::max<int64_t>(elapsed.count(), 0);
    const double seconds = static_cast<double>(ns) / 1e9;
    size_t i = 0;
    while (i + 1 < kBuckets && seconds > Bounds[i]) ++i;
    buckets_[i].Add();
    sumNs_.Add(static_cast<uint64_t>(ns));
  }
  // Observations in bucket `i` alone (the last one is above every bound).
  uint64_t Bucket(size_t i) const noexcept { return buckets_[i].Get(); }
  double SumSeconds() const noexcept { return static_cast<double>(sumNs_.Get()) / 1e9; }

 private:
  std::array<TCounter, kBuckets> buckets_;
  TCounter sumNs_;
};

// Why the listener refused a request without running an action.
const char* RefusalLabel(TRefusal r);

// The checks the health answer reports.
enum class TCheck : uint8_t { Database, Listener, Events, Spooler, Platform, kCount };
const char* CheckLabel(TCheck c);

// The outcome of one check run (or of the last event of its kind).
struct TCheckResult {
  std::string State = "unknown";                    // "ok", "degraded", "failing", "off", "unknown"
  std::chrono::system_clock::time_point LastRun{};  // epoch: never ran
  std::chrono::nanoseconds Duration{0};
  std::string LastError;  // empty: none since the start
  std::chrono::system_clock::time_point LastErrorAt{};
};

class TServerMetrics {
 public:
  // Routes: the action table's rows by index, then the requests that
  // matched no action. kMaxRoutes bounds the table.
  static constexpr size_t kMaxRoutes = 20;
  static constexpr size_t kUnmatchedRoute = kMaxRoutes - 1;
  // Status classes 1xx to 5xx and the protocol's own 950/951 ("9xx").
  static constexpr size_t kStatusClasses = 6;
  static size_t StatusClass(int status) noexcept;
  static const char* StatusClassLabel(size_t index);
  // How long ago an event still makes a check "degraded".
  static constexpr std::chrono::minutes kRecent{15};

  TServerMetrics();
  TServerMetrics(const TServerMetrics&) = delete;
  TServerMetrics& operator=(const TServerMetrics&) = delete;

  // Whether the listener counts requests at all (benchmarks compare the
  // two); switch it only while no request runs.
  std::atomic<bool> CountingOn{true};

  // ---- listener ----
  // One answered request: its route (action index or kUnmatchedRoute), its
  // status, the server time from the end of its head to the end of its
  // answer.
  void CountRequest(size_t route, int status, std::chrono::nanoseconds elapsed) noexcept;
  void CountRefusal(TRefusal reason) noexcept;
  uint64_t Requests(size_t route, size_t statusClass) const noexcept;
  uint64_t Refusals(TRefusal reason) const noexcept;
  const THistogram<kRequestSecondsBounds>& Latency(size_t route) const noexcept { return latency_[route]; }
  // Connections whose request head has not arrived yet (slow or idle
  // clients hold their connection here).
  TGauge ConnectionsInHead;
  // Web modules running a request, requests that had to wait for one.
  TGauge ModulesBusy;
  TCounter ModuleWaits;
  // The listener's limits while it runs (set by its Start).
  TGauge ModulesMax;
  TGauge PeerConnectionsMax;
  TGauge BodyBytesMax;

  // ---- report jobs ----
  TCounter ReportRefused;   // not admitted (pool full or spooler stopped)
  TCounter ReportFailed;    // admitted, ended with an error (timeouts included)
  TCounter ReportTimedOut;  // the worker killed at REPORT-TIMEOUT
  TCounter ReportCacheHits;
  THistogram<kReportSecondsBounds> ReportSeconds;  // admitted jobs, from the slot wait to the end
  // A job ended; `error` is empty on success.
  void ReportFinished(std::chrono::nanoseconds elapsed, const std::string& error);

  // ---- events ----
  TCounter EventsReceived;    // taken up by the forwarder (alerts, polls, heartbeat)
  TCounter EventsForwarded;   // accepted by the platform
  TCounter EventsFailed;      // submissions the platform refused or did not answer
  TCounter EventsDropped;     // never submitted (no Mandant, queue full, processing failed)
  TCounter EventsReconnects;  // the guard's reconnects of the listener
  TGauge EventsQueued;        // submissions queued or running
  TGauge EventsListenerUp;    // 1 while the listener is registered and its connection healthy
  TGauge EventsEnabled;       // 1 while EVENTS asks for the listener
  void EventDropped(const std::string& why);
  // The guard's tick: whether the listener was healthy, and why not.
  void EventsGuardRan(bool healthy, const std::string& error);
  // One submission to the platform ended; `error` empty when accepted.
  void PlatformCall(std::chrono::nanoseconds elapsed, const std::string& error);

  // ---- checks ----
  // The background check of the database ran (the attachment pool's
  // housekeeping): "ok" or "failing" with the database server's message.
  void DatabaseChecked(bool ok, std::chrono::nanoseconds took, const std::string& error);
  void SetCheck(TCheck check, const TCheckResult& result);
  TCheckResult Check(TCheck check) const;
  // Notes an error of a check without a run of its own (the listener's
  // refusals, the spooler's failures).
  void NoteError(TCheck check, const std::string& error);
  // The last answered request: when it ended (system clock, ns since the
  // epoch; 0 before the first) and its server time.
  int64_t LastRequestAtNs() const noexcept { return lastRequestAtNs_.load(std::memory_order_relaxed); }
  int64_t LastRequestNs() const noexcept { return lastRequestNs_.load(std::memory_order_relaxed); }

  // When this registry (the server process) started.
  std::chrono::system_clock::time_point Started() const { return started_; }

 private:
  std::array<std::array<TCounter, kStatusClasses>, kMaxRoutes> requests_;
  std::array<THistogram<kRequestSecondsBounds>, kMaxRoutes> latency_;
  std::array<TCounter, static_cast<size_t>(TRefusal::kCount)> refusals_;

  std::atomic<int64_t> lastRequestAtNs_{0};
  std::atomic<int64_t> lastRequestNs_{0};

  const std::chrono::system_clock::time_point started_;
  mutable std::mutex checksGuard_;
  std::array<TCheckResult, static_cast<size_t>(TCheck::kCount)> checks_;  // under checksGuard_
};

}  // namespace tarvo::server
