/*
 * Gives each refusal and check a label, counts answered requests by route and status class with
 * their latency, and counts refusals. It also keeps one result per check (last run, duration,
 * state, last error) under checksGuard_. Request and refusal counting are noexcept and do nothing
 * while CountingOn is false. The check updates lock checksGuard_, and Check hands out a copy.
 */
#include "server/web/Metrics.h"

namespace tarvo::server {

// kCount and any value outside the enum fall through to "?".
const char* RefusalLabel(TRefusal r) {
  switch (r) {
    case TRefusal::Unauthorized:
      return "unauthorized";
    case TRefusal::Timeout:
      return "timeout";
    case TRefusal::TooLarge:
      return "too_large";
    case TRefusal::Busy:
      return "busy";
    case TRefusal::PeerLimit:
      return "peer_limit";
    case TRefusal::BadFraming:
      return "bad_framing";
    case TRefusal::kCount:
      break;
  }
  return "?";
}

const char* CheckLabel(TCheck c) {
  switch (c) {
    case TCheck::Database:
      return "database";
    case TCheck::Listener:
      return "listener";
    case TCheck::Events:
      return "events";
    case TCheck::Spooler:
      return "spooler";
    case TCheck::Platform:
      return "platform";
    case TCheck::kCount:
      break;
  }
  return "?";
}

// Maps a status to an index into kLabels. For 404, 404 / 100 - 1 = 3, which is "4xx". For 650, 5
// is capped to 4, "5xx". Any status from 900 up is index 5, "9xx".
size_t TServerMetrics::StatusClass(int status) noexcept {
  if (status >= 900) return 5;
  if (status < 100) return 4;  // never sent; counted as a server error
  return std::min<size_t>(static_cast<size_t>(status / 100) - 1, 4);
}

const char* TServerMetrics::StatusClassLabel(size_t index) {
  // Any index past the six classes gets "?".
  static constexpr const char* kLabels[kStatusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx", "9xx"};
  return index < kStatusClasses ? kLabels[index] : "?";
}

TServerMetrics::TServerMetrics() : started_(std::chrono::system_clock::now()) {
  // What runs in the background starts out unknown; the listener answers.
  checks_[static_cast<size_t>(TCheck::Listener)].State = "ok";
}

void TServerMetrics::CountRequest(size_t route, int status, std::chrono::nanoseconds elapsed) noexcept {
  if (!CountingOn.load(std::memory_order_relaxed)) return;
  // Routes out of range are counted in kUnmatchedRoute instead of indexing past requests_ and
  // latency_.
  if (route >= kMaxRoutes) route = kUnmatchedRoute;
  requests_[route][StatusClass(status)].Add();
  latency_[route].Observe(elapsed);
  // The last duration and its time are two separate relaxed stores, not one update of the pair.
  lastRequestNs_.store(elapsed.count(), std::memory_order_relaxed);
  lastRequestAtNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

void TServerMetrics::CountRefusal(TRefusal reason) noexcept {
  if (!CountingOn.load(std::memory_order_relaxed)) return;
  refusals_[static_cast<size_t>(reason)].Add();
  // Refusals for want of room tell that the bridge is overloaded; the
  // others are the clients' faults.
  if (reason == TRefusal::Busy || reason == TRefusal::PeerLimit) {
    // NoteError builds strings and locks a mutex, either of which may throw. An exception leaving
    // this noexcept method would end the process, so it is swallowed.
    try {
      NoteError(TCheck::Listener,
                reason == TRefusal::Busy ? "503 every web module busy" : "503 too many connections from one address");
    } catch (...) {
    }
  }
}

uint64_t TServerMetrics::Requests(size_t route, size_t statusClass) const noexcept {
  // Out-of-range arguments read as 0 instead of indexing past requests_.
  if (route >= kMaxRoutes || statusClass >= kStatusClasses) return 0;
  return requests_[route][statusClass].Get();
}

uint64_t TServerMetrics::Refusals(TRefusal reason) const noexcept {
  return refusals_[static_cast<size_t>(reason)].Get();
}

// Sets the spooler check's run time and duration but not its State. A successful run keeps the
// LastError of an earlier failure.
void TServerMetrics::ReportFinished(std::chrono::nanoseconds elapsed, const std::string& error) {
  ReportSeconds.Observe(elapsed);
  std::lock_guard lock(checksGuard_);
  TCheckResult& c = checks_[static_cast<size_t>(TCheck::Spooler)];
  c.LastRun = std::chrono::system_clock::now();
  c.Duration = elapsed;
  if (!error.empty()) {
    ReportFailed.Add();
    c.LastError = error;
    c.LastErrorAt = c.LastRun;
  }
}

// Counted even while CountingOn is false, unlike requests and refusals.
void TServerMetrics::EventDropped(const std::string& why) {
  EventsDropped.Add();
  NoteError(TCheck::Events, "event dropped: " + why);
}

// The gauge is set before the lock. Only a non-empty error replaces LastError, and State is left
// as it was.
void TServerMetrics::EventsGuardRan(bool healthy, const std::string& error) {
  EventsListenerUp.Set(healthy ? 1 : 0);
  std::lock_guard lock(checksGuard_);
  TCheckResult& c = checks_[static_cast<size_t>(TCheck::Events)];
  c.LastRun = std::chrono::system_clock::now();
  if (!error.empty()) {
    c.LastError = error;
    c.LastErrorAt = c.LastRun;
  }
}

// Each call is counted on one of two counters, and the check's State follows the latest call only.
void TServerMetrics::PlatformCall(std::chrono::nanoseconds elapsed, const std::string& error) {
  (error.empty() ? EventsForwarded : EventsFailed).Add();
  std::lock_guard lock(checksGuard_);
  TCheckResult& c = checks_[static_cast<size_t>(TCheck::Platform)];
  c.LastRun = std::chrono::system_clock::now();
  c.Duration = elapsed;
  c.State = error.empty() ? "ok" : "degraded";
  if (!error.empty()) {
    c.LastError = error;
    c.LastErrorAt = c.LastRun;
  }
}

// A failure with no message still records a LastError, so a failing check never shows an empty
// one.
void TServerMetrics::DatabaseChecked(bool ok, std::chrono::nanoseconds took, const std::string& error) {
  std::lock_guard lock(checksGuard_);
  TCheckResult& c = checks_[static_cast<size_t>(TCheck::Database)];
  c.LastRun = std::chrono::system_clock::now();
  c.Duration = took;
  c.State = ok ? "ok" : "failing";
  if (!ok) {
    c.LastError = error.empty() ? "the database did not answer" : error;
    c.LastErrorAt = c.LastRun;
  }
}

// Replaces the whole result, State and LastError included.
void TServerMetrics::SetCheck(TCheck check, const TCheckResult& result) {
  std::lock_guard lock(checksGuard_);
  checks_[static_cast<size_t>(check)] = result;
}

TCheckResult TServerMetrics::Check(TCheck check) const {
  std::lock_guard lock(checksGuard_);
  return checks_[static_cast<size_t>(check)];
}

// Touches only the error and its time. State, LastRun and Duration keep their values.
void TServerMetrics::NoteError(TCheck check, const std::string& error) {
  std::lock_guard lock(checksGuard_);
  TCheckResult& c = checks_[static_cast<size_t>(check)];
  c.LastError = error;
  c.LastErrorAt = std::chrono::system_clock::now();
}

}  // namespace tarvo::server
