// Database events reach the web platform: the listener on the window's own
// connection, the processing of one event under the event lock, the
// submissions on a bounded pool of worker threads, and the one-minute guard
// that reconnects, applies changed settings, polls the change-log tables,
// sends the heartbeat and empties the report cache when no job is pending.
//
// Threads:
// - TEventForwarder belongs to the GUI thread: every method but
//   Tasks()/PendingSubmissions() (any thread) runs there. Alerts of the
//   listener's thread are handed over through the Dispatcher given to the
//   constructor (the window queues them onto the GUI thread); nothing of the
//   forwarder's database objects is touched elsewhere.
// - TEventSubmitter's worker threads run SubmitEvent only; they read the
//   configuration, log, and ask for a refresh through
//   ServerContext::PostRefreshUI (not in session-0 mode).
//
// Errors are logged, never thrown, by the operations named after the
// window's handlers; the constructor may throw std::system_error when no
// thread can be started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/DXLogger.h"
#include "server/ServerContext.h"
#include "server/protocol/PlatformClient.h"

namespace tarvo::db {
class TIBRDATABASE;
class TIBRQuery;
class TIBREventListener;
}  // namespace tarvo::db

namespace tarvo::server {

// The path of an event submission after the platform address.
inline constexpr const char* kEventSubmissionPath = "/services/main/platform/tarvoserver/interbase-event";

// A Mandant or event name as it stands in the submission's address: every
// character is kept except those that cannot stand in a request line (a
// blank, a control character, '#', a character outside ASCII), which are
// percent-encoded byte by byte (UTF-8).
std::string EventUrlPiece(const std::string& text);

// address + "/services/main/platform/tarvoserver/interbase-event/" + Mandant
// + "?event=" + name + "&count=" + count.
std::string EventSubmissionUrl(const std::string& address, const std::string& mandant, const std::string& name,
                               long count);

// The listener's form of a name list: `configured` split at "," (pieces
// kept as they are, blanks and empty pieces included), sorted
// alphabetically ignoring letter case, a name that is already there in any
// letter case kept once (the first one).
std::vector<std::string> EventNameList(const std::string& configured);
std::string JoinEventNames(const std::vector<std::string>& names);  // joined with ","

// The event lock (ServerContext::EventLock) with its four trace lines.
// Re-entrant for the thread that holds it through one of these guards: an
// inner guard logs its lines but leaves the mutex alone.
class EventLockGuard {
 public:
  EventLockGuard(const TLevelLogger& log, std::mutex& lock, const std::string& holder);
  ~EventLockGuard();
  EventLockGuard(const EventLockGuard&) = delete;
  EventLockGuard& operator=(const EventLockGuard&) = delete;

 private:
  const TLevelLogger& log_;
  std::mutex& lock_;
  std::string holder_;
  std::string id_;
  bool owner_ = false;
};

struct EventSubmitterOptions {
  // Worker threads that send submissions; a burst never creates more.
  int Threads = 4;
  // Submissions waiting for a worker; one more is dropped and logged.
  std::size_t MaxQueued = 1000;
  // Bounds of one submission (the platform that does not answer).
  PlatformClientOptions Client = [] {
    PlatformClientOptions o;
    o.ConnectTimeout = std::chrono::seconds(5);
    o.ReadTimeout = std::chrono::seconds(10);
    o.Deadline = std::chrono::seconds(30);
    return o;
  }();
};

// The bounded pool of submission workers. Stop() (and the destructor)
// drops what is still queued, cancels the requests in progress and joins
// the workers, so it never waits longer than a cancelled request takes to
// return.
class TEventSubmitter : public TLevelLogger {
 public:
  TEventSubmitter(ServerContext& context, EventSubmitterOptions options);
  ~TEventSubmitter() override;
  TEventSubmitter(const TEventSubmitter&) = delete;
  TEventSubmitter& operator=(const TEventSubmitter&) = delete;

  // Queues one submission; the platform address is read when it runs.
  // False when the queue is full or the pool stopped (the caller logs).
  bool Enqueue(std::string name, long count, std::string mandant);
  // Queued and running submissions. Any thread.
  int Pending() const { return pending_.load(); }
  // Since construction: submissions the platform accepted, and those that
  // failed (no answer, an error status) or were discarded by Stop. Any
  // thread.
  long Delivered() const { return delivered_.load(); }
  long Failed() const { return failed_.load(); }
  void Stop();

  // One submission, on the calling thread; logs every outcome.
  void SubmitEvent(const std::string& name, long count, const std::string& address, const std::string& mandant,
                   TPlatformClient& client);

 private:
  struct Item {
    std::string Name;
    long Count;
    std::string Mandant;
  };
  void Work();

  ServerContext& context_;
  EventSubmitterOptions options_;
  std::atomic<int> pending_{0};
  std::atomic<long> delivered_{0};
  std::atomic<long> failed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;                 // guarded by mutex_
  bool stopped_ = false;                   // guarded by mutex_
  std::vector<TPlatformClient*> running_;  // guarded by mutex_
  std::vector<std::thread> workers_;
};

class TEventForwarder : public TLevelLogger {
 public:
  // Runs a call on the GUI thread later; callable from any thread.
  using Dispatcher = std::function<void(std::function<void()>)>;

  struct Hooks {
    Dispatcher RunOnGuiThread;
    // Whether the HTTP listener runs.
    std::function<bool()> ServerActive;
    // The window's display refresh (GUI thread).
    std::function<void()> RefreshUI;
  };

  // `context` must outlive the forwarder.
  TEventForwarder(ServerContext& context, Hooks hooks, EventSubmitterOptions options = {});
  // Stops the listener and the submitter (see TEventSubmitter::Stop).
  ~TEventForwarder() override;
  TEventForwarder(const TEventForwarder&) = delete;
  TEventForwarder& operator=(const TEventForwarder&) = delete;

  void StartEventListener();
  void StopEventListener();
  void RegisterConfiguredEvents();
  std::string RegisteredEventNames() const;
  void ProcessEvent(const std::string& name, long count);
  // Handlers of the listener: an alert, and the error code of a listener
  // whose connection failed (logged at once; the guard's next tick
  // reconnects it).
  void DBEventsEventAlert(const std::string& name, long count);
  void DBEventsError(int code);
  // The guard's tick.
  void DBGuardTimerTimer();

  bool EventsActive() const { return eventsActive_; }
  const std::string& EventsMandant() const { return eventsMandant_; }
  // Submissions started and not finished (the status bar's "Events").
  int Tasks() const { return submitter_.Pending(); }
  // Events lost since the forwarder was made, whatever the reason: no
  // Mandant, a processing error, the submission queue full, a submission
  // that failed or was discarded at the end. Any thread.
  long Dropped() const { return dropped_.load() + submitter_.Failed(); }
  // Events the platform accepted since the forwarder was made. Any thread.
  long Delivered() const { return submitter_.Delivered(); }

 private:
  // Closes the listener's connection and its registration.
  void CloseDatenbank();
  // Opens Datenbank on DATENBANKPFAD and registers the names.
  void OpenDatenbank();
  // False while names are wanted and no listener runs: its registration
  // failed or its connection died. The guard then reconnects.
  bool ListenerHealthy() const;
  // One poll under the event lock; false when it failed (logged).
  bool Poll(const char* holder, const char* sql, const char* eventName);

  ServerContext& context_;
  Hooks hooks_;
  std::shared_ptr<std::atomic<bool>> alive_;

  std::unique_ptr<db::TIBRDATABASE> Datenbank;
  std::unique_ptr<db::TIBRQuery> DBGuardQuery;
  std::unique_ptr<db::TIBRQuery> DBQuery;
  std::unique_ptr<db::TIBREventListener> DBEvents;
  std::vector<std::string> names_{"fis_einsatz_created", "fis_einsatz_updated"};

  bool eventsActive_ = false;
  std::string eventsMandant_;
  std::atomic<long> dropped_{0};
  TEventSubmitter submitter_;
};

}  // namespace tarvo::server
