// The report spooler of the Bridge server: a pool of slots, each running at
// most one report worker at a time and accepting a bounded number of
// waiting jobs, and the cache of earlier results.
//
// One TSpooler lives in the host for the life of the process
// (ServerContext::Spooler); StartSpooler creates a pool from REPORT-POOL,
// StopSpooler discards it. A request goes through three steps:
//
//   Admit      the job, read from the request beforehand, is hashed; then
//              under the spooler lock it is given a slot (identical cached
//              job first, then the first idle slot, then the least loaded
//              below REPORT-JOBS) and counted;
//   Execute    under the slot lock: job file, cache hit or worker run
//              (the slot's waiting worker, server/spool/WarmWorker.h,
//              when REPORT-VORSTART is on and it can take the job);
//   release    (the ticket's destructor) under the spooler lock: uncounted.
//
// Every use of the spooler lock is bracketed by four trace lines of one
// trace id ("Enter Spooler Critical Section (Request)" ... "Leave Spooler
// Critical Section (Success)"); the slot lock's enter lines and its leave
// lines share one trace id as well.
//
// Stopping while jobs run: the pool's counts and queues belong to one pool
// generation, which tickets keep alive; a ticket of a discarded generation
// never touches the counts of a later pool. The slot locks themselves are
// per slot index and live as long as the TSpooler, so no lock is ever
// destroyed while a thread holds or waits on it, and the job file and the
// output file of slot N stay serialised across a stop and a new start.
// Jobs that were still waiting for their slot when the pool was discarded
// fail with the unavailable message once they get it.
//
// Threads: StartSpooler and StopSpooler on the GUI thread; Admit, Execute
// and the ticket on request threads. Errors are EReportRefused and
// EReportFailed (server/spool/SpoolError.h) with the message the web
// platform is shown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/DXLogger.h"
#include "server/ServerContext.h"
#include "server/spool/ReportJob.h"
#include "server/spool/SpoolError.h"

namespace tarvo::server {

inline constexpr const char* kReportUnavailableText =
    "Der Report-Dienst steht aktuell nicht zur Verf\xC3\xBCgung. Bitte versuchen Sie es sp\xC3\xA4ter erneut.";
inline constexpr const char* kReportLimitText =
    "Maximale Anzahl an Druckauftr\xC3\xA4gen erreicht. Bitte versuchen Sie es sp\xC3\xA4ter erneut.";

// Counts of one pool generation.
struct TReportSlot {
  std::atomic<int> Jobs{0};
  std::deque<std::string> Hashes;  // see TSpooler::figuresGuard_
};

struct TReportPool {
  std::vector<std::unique_ptr<TReportSlot>> Slots;
};

class TSpooler;
class TWarmWorkers;

// How long a job waits for the slot's waiting worker to become ready
// before it starts a worker of its own.
inline constexpr std::chrono::seconds kWaitingWorkerReadyBound{5};

// An admitted job's claim on its slot. Destroying it releases the slot
// (and the slot lock when Execute took it). Move-only; one thread.
class TSlotTicket {
 public:
  TSlotTicket(TSpooler& spooler, std::shared_ptr<TReportPool> pool, int index);
  ~TSlotTicket();
  TSlotTicket(const TSlotTicket&) = delete;
  TSlotTicket& operator=(const TSlotTicket&) = delete;

  int Index() const { return index_; }

 private:
  friend class TSpooler;
  TSpooler& spooler_;
  std::shared_ptr<TReportPool> pool_;
  int index_;
  std::unique_lock<std::mutex> slotLock_;
  std::string slotTraceId_;  // of the trace lines of the slot lock
};

class TSpooler : public TLevelLogger {
 public:
  // `context` (its spooler lock, session mode, refresh hand-off) must
  // outlive the spooler.
  explicit TSpooler(ServerContext& context);
  ~TSpooler() override;
  TSpooler(const TSpooler&) = delete;
  TSpooler& operator=(const TSpooler&) = delete;

  void StartSpooler();
  void StopSpooler();

  // Admission of a job the caller has read from its request (reading it is
  // no business of the spooler lock). Builds the job's text and hash, then
  // chooses and counts a slot under the spooler lock. Raises
  // EReportRefused with kReportUnavailableText or kReportLimitText.
  std::unique_ptr<TSlotTicket> Admit(TReportJob& job);

  // The run in the slot: waits for the slot lock, then `openDatabase`, the
  // job file, the cache or the worker, the output. Returns the document.
  // `closeDatabase` runs however it ends.
  std::string Execute(TSlotTicket& ticket, const TReportJob& job, const std::function<void()>& openDatabase,
                      const std::function<void()>& closeDatabase);

  // Figures: jobs admitted and not finished; slots with a job; waiting jobs.
  int TotalJobs() const { return totalJobs_.load(); }
  int BusySlots() const;
  int SlotCount() const;
  int SlotJobs(int index) const;
  std::vector<std::string> SlotHashes(int index) const;
  bool Stopped() const;

  // The process id of the worker waiting for slot `index`'s next job, 0
  // when none waits (server/spool/WarmWorker.h).
  int WaitingWorkerPid(int index) const;
  // The process id of the zygote that forks the waiting workers, 0 when
  // none runs.
  int ZygotePid() const;
  // How long the next waiting workers wait for a job before they end.
  void SetWaitingWorkerIdle(std::chrono::seconds idle);

  // The main window's handle as logged with the refresh message.
  void SetWindowHandle(std::uintptr_t handle) { windowHandle_ = handle; }
  std::uintptr_t WindowHandle() const { return windowHandle_.load(); }

  // Where the worker and its files live; BasisPfad of the configuration
  // when empty. Trailing '/'.
  std::string ProgramFolder() const;
  void SetProgramFolder(std::string folder);
  // The cache folder: "cache" in the program folder, without a trailing
  // '/'. Holds only files named by a job hash and ".pdf"; emptying it is
  // safe under the spooler lock while TotalJobs() is 0.
  std::string CacheFolder() const { return ProgramFolder() + "cache"; }

 private:
  friend class TSlotTicket;
  void Release(TSlotTicket& ticket);
  std::mutex& SlotLock(int index);

  ServerContext& context_;
  // The pool in use, or null when stopped (under figuresGuard_).
  std::shared_ptr<TReportPool> CurrentPool() const;

  // pool_ and stopped_ are read and written under figuresGuard_, a small
  // lock taken last and held only for the access itself: StartSpooler
  // publishes a new pool with it alone, StopSpooler discards the pool
  // holding the spooler lock as well, so that no admission or release is
  // half done at that moment. The slots' hash queues change under both
  // locks (admission and release hold the spooler lock); the window's
  // figures read everything under figuresGuard_ alone, so that a display
  // refresh neither waits for admissions nor adds lines to the lock trace.
  std::shared_ptr<TReportPool> pool_;
  bool stopped_ = false;
  mutable std::mutex figuresGuard_;
  std::atomic<int> totalJobs_{0};
  std::atomic<std::uintptr_t> windowHandle_{0};

  mutable std::mutex slotLocksGuard_;
  std::map<int, std::unique_ptr<std::mutex>> slotLocks_;  // never shrinks
  mutable std::mutex folderGuard_;
  std::string programFolder_;
  // Declared last: its workers end before the rest goes.
  std::unique_ptr<TWarmWorkers> warm_;
};

}  // namespace tarvo::server
