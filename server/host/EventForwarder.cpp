/*
 * Forwards database events to the web platform as HTTP GET calls. TEventForwarder owns one
 * connection with a guard query, a work query and an event listener. The listener's callbacks are
 * posted to the GUI thread and ignored once the shared alive flag is gone or false. Under the
 * shared event lock, ProcessEvent loads the Mandant once and enqueues the event on
 * TEventSubmitter, whose worker threads send each item through their own TPlatformClient and keep
 * counters and metrics. The guard timer checks the connection, restarts the listener when the
 * configuration changed, polls tables for missed events, and reconnects when the check failed.
 */
#include "server/host/EventForwarder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoEvents.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/TextUtil.h"
#include "server/spool/ReportCache.h"
#include "server/spool/Spooler.h"

namespace tarvo::server {
namespace fs = std::filesystem;

namespace {

constexpr const char* kGuardSql = "SELECT DATAVERS FROM FIRMENSTAMM ROWS 1";
constexpr const char* kMandantSql =
    "SELECT WERT FROM T_KONFIGURATION WHERE KATEGORIE = 'Webplattform' AND BEREICH = 'MANDANT' ROWS 1";
// A reconnect from the GUI thread must not hang on an unreachable host.
constexpr int kConnectTimeoutSeconds = 5;

// Folds case for ASCII only: a–z are raised, while bytes above 0x7F compare unchanged. For "abc"
// against "ABD", 'C' < 'D' gives -1, and a shorter prefix sorts first.
int CompareIgnoringCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Closes the query and ends the read's transaction, so that the window's
// connection keeps neither a transaction nor a prepared statement between
// ticks.
struct EndRead {
  db::TIBRDATABASE& database;
  db::TIBRQuery& query;
  // Callers declare EndRead after their EventLockGuard, so this runs before the lock is released.
  // A failing rollback is swallowed because a destructor must not throw.
  ~EndRead() {
    query.Close();
    query.SetSQL({});
    try {
      if (database.Connected() && database.InTransaction()) database.Rollback();
    } catch (...) {
    }
  }
};

// The event locks this thread holds through an EventLockGuard.
thread_local std::vector<const std::mutex*> tHeldEventLocks;

}  // namespace

// Percent-encodes bytes up to 0x20, from 0x7F up, and '#'. Every other byte, including '?', '&',
// '/' and '%', passes unchanged. For example "a b" becomes "a%20b", and the UTF-8 bytes 0xC3 0xA4
// become "%C3%A4".
std::string EventUrlPiece(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '#') {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string EventSubmissionUrl(const std::string& address, const std::string& mandant, const std::string& name,
                               long count) {
  // For mandant "m1", name "CHANGELOG" and count 2, the result is address + kEventSubmissionPath +
  // "/m1?event=CHANGELOG&count=2".
  return address + kEventSubmissionPath + "/" + EventUrlPiece(mandant) + "?event=" + EventUrlPiece(name) +
         "&count=" + std::to_string(count);
}

// Splits on commas without trimming and keeps the names sorted case-insensitively. On a
// case-insensitive duplicate the first spelling wins, and empty pieces are kept once. For example
// "b,A,a,," gives ["", "A", "b"], while an empty string gives an empty list.
std::vector<std::string> EventNameList(const std::string& configured) {
  std::vector<std::string> names;
  if (configured.empty()) return names;
  size_t start = 0;
  for (;;) {
    const size_t comma = configured.find(',', start);
    std::string piece = configured.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto at = std::lower_bound(names.begin(), names.end(), piece, [](const std::string& a, const std::string& b) {
      return CompareIgnoringCase(a, b) < 0;
    });
    if (at == names.end() || CompareIgnoringCase(*at, piece) != 0) names.insert(at, std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// Used by the guard to compare the registered list with a freshly parsed configuration.
std::string JoinEventNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

// ---- the event lock ---------------------------------------------------------

EventLockGuard::EventLockGuard(const TLevelLogger& log, std::mutex& lock, const std::string& holder)
    : log_(log), lock_(lock), holder_(holder), id_(NewTraceId()) {
  log_.LogTrace(id_ + " | Enter Critical Section (Request): " + holder_);
  // Makes the lock re-entrant per thread. When this thread already holds lock_, for example when
  // Poll or the guard's QX_SYSTEM_INTERRUPT step calls ProcessEvent, the guard does not lock again
  // and owner_ stays false. Only the outermost guard unlocks.
  if (std::find(tHeldEventLocks.begin(), tHeldEventLocks.end(), &lock_) == tHeldEventLocks.end()) {
    lock_.lock();
    owner_ = true;
    tHeldEventLocks.push_back(&lock_);
  }
  log_.LogTrace(id_ + " | Enter Critical Section (Success): " + holder_);
}

EventLockGuard::~EventLockGuard() {
  log_.LogTrace(id_ + " | Leave Critical Section (Request): " + holder_);
  if (owner_) {
    // Removes only this lock's entry. Guards nest, so the owner's destructor runs after the inner
    // guards are gone.
    tHeldEventLocks.erase(std::find(tHeldEventLocks.begin(), tHeldEventLocks.end(), &lock_));
    lock_.unlock();
  }
  log_.LogTrace(id_ + " | Leave Critical Section (Success): " + holder_);
}

// ---- the submitter ----------------------------------------------------------

TEventSubmitter::TEventSubmitter(ServerContext& context, EventSubmitterOptions options)
    : context_(context), options_(std::move(options)) {
  // At least one worker is started, even when Threads is zero or negative.
  const int n = std::max(1, options_.Threads);
  try {
    for (int i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  } catch (...) {
    // If starting a thread throws, the threads already running are stopped and joined before
    // rethrowing. Destroying a joinable std::thread would end the program.
    Stop();
    throw;
  }
}

TEventSubmitter::~TEventSubmitter() { Stop(); }

bool TEventSubmitter::Enqueue(std::string name, long count, std::string mandant) {
  {
    std::lock_guard lock(mutex_);
    // Refused after Stop or when the queue is full, and with MaxQueued 0 always. pending_ counts
    // the items queued plus those being sent.
    if (stopped_ || queue_.size() >= options_.MaxQueued) return false;
    queue_.push_back({std::move(name), count, std::move(mandant)});
    pending_.fetch_add(1);
    context_.Metrics.EventsQueued.Add(1);
  }
  wake_.notify_one();
  return true;
}

void TEventSubmitter::Stop() {
  std::size_t discarded = 0;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      stopped_ = true;
      // Items not yet taken count as failed. Items in flight are cancelled through their clients
      // below and finish in their workers.
      discarded = queue_.size();
      queue_.clear();
      failed_.fetch_add(static_cast<long>(discarded));
      pending_.fetch_sub(static_cast<int>(discarded));
      context_.Metrics.EventsQueued.Add(-static_cast<int64_t>(discarded));
    }
    // Cancel runs under mutex_, the same mutex under which Work adds and removes its client. Every
    // pointer in running_ therefore belongs to a worker still using it.
    for (TPlatformClient* client : running_) client->Cancel();
  }
  wake_.notify_all();
  // A second Stop, for example from the destructor, finds the queue and workers_ empty and does
  // nothing more.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  if (discarded) LogInfo("Discarded Database Events not yet submitted: " + std::to_string(discarded));
}

void TEventSubmitter::Work() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      // Once stopped_ is set the worker returns, even if it is woken with items in the queue.
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    TPlatformClient client(options_.Client);
    {
      std::lock_guard lock(mutex_);
      // A client created after Stop has run is cancelled here, because Stop's cancel loop could
      // not see it.
      if (stopped_) client.Cancel();
      running_.push_back(&client);
    }
    // The address in use when the submission runs, as a change by the
    // platform takes effect at once.
    SubmitEvent(item.Name, item.Count, Konfiguration().GetEffectiveWebplattformURL(), item.Mandant, client);
    {
      std::lock_guard lock(mutex_);
      // Removed before the client goes out of scope, so Stop never cancels a destroyed client.
      running_.erase(std::find(running_.begin(), running_.end(), &client));
    }
    pending_.fetch_sub(1);
    context_.Metrics.EventsQueued.Add(-1);
    // The status bar's count dropped: the window refreshes (not waiting).
    if (!context_.Session0 && context_.PostRefreshUI) context_.PostRefreshUI();
    LogDebug("LEAVE: SubmitEvent");
  }
}

void TEventSubmitter::SubmitEvent(const std::string& name, long count, const std::string& address,
                                  const std::string& mandant, TPlatformClient& client) {
  LogDebug("ENTER: SubmitEvent");
  const std::string url = EventSubmissionUrl(address, mandant, name, count);
  LogTrace("Submitting Database Event [" + url + "]");
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    const PlatformResponse r = client.Get(url);
    // Only a 2xx status counts as delivered. Any other status, or an exception, counts as failed,
    // and the metric gets the duration and an error text that is empty on success.
    if (r.Status >= 200 && r.Status < 300) {
      delivered_.fetch_add(1);
      LogTrace("Database Event Submitted [" + r.Body + "] <= [" + url + "]");
    } else {
      failed_.fetch_add(1);
      LogError("Processing Database Event on Webplattform failed [" + r.Body + "] <= [" + url + "]");
      error = "HTTP " + std::to_string(r.Status) + " from the platform";
    }
  } catch (const std::exception& e) {
    failed_.fetch_add(1);
    LogError("Submitting Database Event failed [" + Trim(e.what()) + "] <= [" + url + "]");
    error = Trim(e.what());
    // A failure always passes a non-empty error text on, even when what() is blank.
    if (error.empty()) error = "submission failed";
  }
  context_.Metrics.PlatformCall(std::chrono::steady_clock::now() - start, error);
}

// ---- the forwarder ----------------------------------------------------------

TEventForwarder::TEventForwarder(ServerContext& context, Hooks hooks, EventSubmitterOptions options)
    : context_(context),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      Datenbank(std::make_unique<db::TIBRDATABASE>()),
      DBGuardQuery(std::make_unique<db::TIBRQuery>(*Datenbank)),
      DBQuery(std::make_unique<db::TIBRQuery>(*Datenbank)),
      submitter_(context, std::move(options)) {
  Datenbank->SetConnectTimeout(kConnectTimeoutSeconds);
  DBGuardQuery->SetSQL(kGuardSql);
}

TEventForwarder::~TEventForwarder() {
  *alive_ = false;
  context_.Metrics.EventsListenerUp.Set(0);
  CloseDatenbank();
  submitter_.Stop();
  DBQuery.reset();
  // The queries are released explicitly, before the connection they were built on.
  DBGuardQuery.reset();
}

std::string TEventForwarder::RegisteredEventNames() const { return JoinEventNames(names_); }

void TEventForwarder::RegisterConfiguredEvents() { names_ = EventNameList(Konfiguration().EventsNames); }

void TEventForwarder::CloseDatenbank() {
  // The listener is stopped first, then the queries and the connection are closed.
  if (DBEvents) {
    DBEvents->Stop();
    DBEvents.reset();
  }
  if (DBQuery) DBQuery->Close();
  if (DBGuardQuery) DBGuardQuery->Close();
  Datenbank->Close();
}

void TEventForwarder::OpenDatenbank() {
  Datenbank->SetDatabaseName(Konfiguration().Datenbankpfad);
  Datenbank->Open();
  // The server matches names exactly and has no use for an empty one.
  std::vector<std::string> wanted;
  for (const auto& n : names_)
    if (!n.empty()) wanted.push_back(n);
  // With no non-empty name the connection stays open but no listener exists, and ListenerHealthy
  // then reports true.
  if (wanted.empty()) return;
  // The callbacks hold a weak_ptr to the alive flag. A task that runs on the GUI thread after the
  // forwarder is gone or being destroyed finds the flag expired or false and does nothing.
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  auto listener = std::make_unique<db::TIBREventListener>(Datenbank->DatabaseName(), std::move(wanted),
                                                          [this, alive](const std::string& name, long count) {
                                                            // On the listener's thread: only the hand-off happens here.
                                                            hooks_.RunOnGuiThread([this, alive, name, count] {
                                                              const auto a = alive.lock();
                                                              if (a && *a) DBEventsEventAlert(name, count);
                                                            });
                                                          });
  // A listener that dies says so at once; the guard reconnects it.
  listener->SetErrorCallback([this, alive](long code) {
    hooks_.RunOnGuiThread([this, alive, code] {
      const auto a = alive.lock();
      if (a && *a) DBEventsError(static_cast<int>(code));
    });
  });
  listener->Start();
  // If Start throws, the listener is destroyed and DBEvents stays empty. ListenerHealthy then
  // reports false, and the guard reconnects.
  DBEvents = std::move(listener);
}

bool TEventForwarder::ListenerHealthy() const {
  // Returns at the first non-empty name: health is then only whether the listener exists and runs.
  for (const auto& n : names_)
    if (!n.empty()) return DBEvents && DBEvents->Running();
  return true;  // nothing to listen to
}

void TEventForwarder::StartEventListener() {
  try {
    const auto& k = Konfiguration();
    if (!k.Events) {
      LogInfo("Ignoring Database Events");
      return;
    }
    if (k.EventsNames.get().empty()) {
      LogInfo("Ignoring Database Events [EVENTS-NAMES in tarvoserver.ini nicht definiert.]");
      return;
    }
    // Nothing happens while the server is inactive or already listening, so a restart needs
    // StopEventListener first.
    if (!hooks_.ServerActive() || eventsActive_) return;
    LogInfo("Starting Event Listener...");
    try {
      CloseDatenbank();
      RegisterConfiguredEvents();
      OpenDatenbank();
      LogInfo("Listening to Database Events [" + RegisteredEventNames() + "]");
    } catch (const std::exception& e) {
      LogError("Event Listener [" + Trim(e.what()) + "]");
    }
    // Also after a failed connect: the guard reconnects every minute.
    eventsActive_ = true;
    // The metric is 1 only when the connection is open and the listener is healthy; a failed open
    // leaves it at 0.
    context_.Metrics.EventsListenerUp.Set(Datenbank->Connected() && ListenerHealthy() ? 1 : 0);
  } catch (const std::exception& e) {
    LogError("Starting Event Listener failed [" + Trim(e.what()) + "]");
  }
}

void TEventForwarder::StopEventListener() {
  // Calling it again when already stopped does nothing.
  if (!eventsActive_) return;
  try {
    LogInfo("Stopping Event Listener...");
    eventsActive_ = false;
    context_.Metrics.EventsListenerUp.Set(0);
    CloseDatenbank();
    LogInfo("Event Listener stopped");
  } catch (const std::exception& e) {
    LogError("Stopping Event Listener failed [" + Trim(e.what()) + "]");
  }
}

void TEventForwarder::DBEventsEventAlert(const std::string& name, long count) {
  LogTrace("Database Event Received [name=" + name + ",count=" + std::to_string(count) + "]");
  ProcessEvent(name, count);
}

void TEventForwarder::DBEventsError(int code) { LogError("Database Event Error [code=" + std::to_string(code) + "]"); }

void TEventForwarder::ProcessEvent(const std::string& name, long count) {
  context_.Metrics.EventsReceived.Add();
  try {
    EventLockGuard lock(*this, context_.EventLock, "Process Event");
    // The Mandant is loaded once and kept across reconnects. An empty result is retried with the
    // next event.
    if (eventsMandant_.empty()) {
      LogTrace(std::string("Loading Mandant [") + kMandantSql + "]");
      EndRead endRead{*Datenbank, *DBQuery};
      DBQuery->Close();
      DBQuery->SetSQL(kMandantSql);
      DBQuery->Open();
      if (!DBQuery->Eof()) eventsMandant_ = DBQuery->AsText(0);
    }
    if (eventsMandant_.empty()) {
      dropped_.fetch_add(1);
      LogError("Ignoring Database Event [Kein Mandant in T_KONFIGURATION definiert.]");
      context_.Metrics.EventDropped("no Mandant in T_KONFIGURATION");
      return;
    }
    // Fails when the submitter has stopped or its queue is full; the event is then counted as
    // dropped.
    if (!submitter_.Enqueue(name, count, eventsMandant_)) {
      dropped_.fetch_add(1);
      context_.Metrics.EventDropped("too many submissions pending");
      LogError("Dropping Database Event [name=" + name + ",count=" + std::to_string(count) +
               "] (too many submissions pending)");
      return;
    }
    if (hooks_.RefreshUI) hooks_.RefreshUI();
  } catch (const std::exception& e) {
    dropped_.fetch_add(1);
    LogError("Processing Database Event failed [" + Trim(e.what()) + "]");
    context_.Metrics.EventDropped("processing failed: " + Trim(e.what()));
  }
}

// Any row in the table counts as a missed event and triggers one event with count 1. DBQuery is
// closed before ProcessEvent, which may reuse it to load the Mandant. Returns false only when the
// query threw.
bool TEventForwarder::Poll(const char* holder, const char* sql, const char* eventName) {
  try {
    EventLockGuard lock(*this, context_.EventLock, holder);
    EndRead endRead{*Datenbank, *DBQuery};
    DBQuery->Close();
    DBQuery->SetSQL(sql);
    DBQuery->Open();
    const bool found = !DBQuery->Eof();
    DBQuery->Close();
    if (found) {
      LogTrace(std::string("Unprocessed Database Event Detected [name=") + eventName + "]");
      ProcessEvent(eventName, 1);
    }
    return true;
  } catch (const std::exception& e) {
    // Nobody may be there to close a message box: the log has it.
    LogError(std::string("Event Listener Guard [Polling failed] => [") + Trim(e.what()) + "]");
    return false;
  }
}

void TEventForwarder::DBGuardTimerTimer() {
  LogDebug("Event Listener Guard [Checking Database Connection]");
  // ok stays false when the connection is closed or the check throws. The next block always closes
  // the guard query and ends its transaction.
  bool ok = false;
  try {
    if (Datenbank->Connected()) {
      DBGuardQuery->Close();
      DBGuardQuery->Open();
      (void)DBGuardQuery->AsText(0);
      // A listener whose own attachment died hears nothing any more.
      ok = ListenerHealthy();
    }
  } catch (...) {
  }
  try {
    DBGuardQuery->Close();
    if (Datenbank->Connected() && Datenbank->InTransaction()) Datenbank->Rollback();
  } catch (...) {
  }

  // The report cache is cleared on every guard tick, whatever the connection state.
  ClearReportCache(context_);
  context_.Metrics.EventsGuardRan(ok && eventsActive_, eventsActive_ && !ok ? "event listener not connected" : "");

  const auto& k = Konfiguration();
  const bool wanted = k.Events;
  // Both sides go through EventNameList, so reordering EVENTS-NAMES, such as "b,A" instead of
  // "A,b", does not restart the listener. A change in case does, because the joined strings are
  // compared exactly.
  if (eventsActive_ != wanted || RegisteredEventNames() != JoinEventNames(EventNameList(k.EventsNames))) {
    LogInfo("Event Listener Guard [Configuration Changed]");
    StopEventListener();
    StartEventListener();
    return;
  }
  if (ok && eventsActive_) {
    LogDebug("Event Listener Guard [OK]");
    bool fine = true;
    // The polls stop at the first failure. QX_SYSTEM_INTERRUPT is sent on a healthy tick only when
    // every poll succeeded.
    if (k.ContainsEvent("CHANGELOG")) fine = Poll("CHANGELOG Event", "SELECT NR FROM CHANGELOG ROWS 1", "CHANGELOG");
    if (fine && k.ContainsEvent("FHT_CHANGELOG"))
      fine = Poll("FHT_CHANGELOG Event", "SELECT NR FROM FHT_CHANGELOG ROWS 1", "FHT_CHANGELOG");
    // Either FIS name triggers this poll, and the event it sends is always named
    // fis_einsatz_updated.
    if (fine && (k.ContainsEvent("fis_einsatz_created") || k.ContainsEvent("fis_einsatz_updated")))
      fine = Poll("Legacy FIS Event", "SELECT NR FROM FIS_LOG WHERE NR < 0 ROWS 1", "fis_einsatz_updated");
    if (fine) {
      // ProcessEvent runs nested under this guard; the re-entrant guard keeps it from locking
      // twice.
      EventLockGuard lock(*this, context_.EventLock, "QX_SYSTEM_INTERRUPT");
      LogTrace("Trigger System Interrupt Event [name=QX_SYSTEM_INTERRUPT]");
      ProcessEvent("QX_SYSTEM_INTERRUPT", 1);
    }
    try {
      if (Datenbank->InTransaction()) Datenbank->Rollback();
    } catch (...) {
    }
    return;
  }
  // Reconnects only while active. An inactive listener with a failed check is left alone.
  if (eventsActive_) {
    try {
      LogInfo("Event Listener Guard [Reconnecting Database...]");
      context_.Metrics.EventsReconnects.Add();
      CloseDatenbank();
      OpenDatenbank();
      // Set only after a successful open. After an exception the metric keeps its previous value.
      context_.Metrics.EventsListenerUp.Set(ListenerHealthy() ? 1 : 0);
      LogInfo("Event Listener Guard [Database Connected]");
      LogInfo("Listening to Database Events [" + RegisteredEventNames() + "]");
    } catch (const std::exception& e) {
      LogError("Event Listener Guard [Exception] => [" + Trim(e.what()) + "]");
    }
  }
}

}  // namespace tarvo::server
