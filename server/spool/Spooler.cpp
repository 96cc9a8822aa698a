#include "server/spool/Spooler.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/Codepage.h"
#include "common/JobFile.h"
#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "server/spool/WarmWorker.h"
#include "server/spool/WorkerProcess.h"

namespace tarvo::server {
namespace fs = std::filesystem;

namespace {

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return false;
  out = std::move(s).str();
  return true;
}

// Locks the spooler lock with the four trace lines of one trace id.
class SpoolerGuard {
 public:
  SpoolerGuard(TSpooler& log, std::mutex& m, const char* suffix)
      : log_(log), lock_(m, std::defer_lock), suffix_(suffix), id_(NewTraceId()) {
    log_.LogTrace(id_ + " | Enter Spooler Critical Section (Request)" + suffix_);
    lock_.lock();
    log_.LogTrace(id_ + " | Enter Spooler Critical Section (Success)" + suffix_);
  }
  ~SpoolerGuard() {
    log_.LogTrace(id_ + " | Leave Spooler Critical Section (Request)" + suffix_);
    lock_.unlock();
    log_.LogTrace(id_ + " | Leave Spooler Critical Section (Success)" + suffix_);
  }

 private:
  TSpooler& log_;
  std::unique_lock<std::mutex> lock_;
  std::string suffix_;
  std::string id_;
};

EReportFailed Failure(const char* what, const TReportJob& job) {
  return EReportFailed(std::string(what) + "bereich=" + job.Bereich + ", art=" + job.Art + ", name=" + job.Name);
}

// "Reportfehler: bereich=..., art=..., name=... [reason]".
EReportFailed ReportFailure(const TReportJob& job, const std::string& reason) {
  return EReportFailed(std::string(Failure("Reportfehler: ", job).what()) + " [" + reason + "]");
}

// Removes a file the slot's last job left; false (with the system's reason
// in `why`) when it is still there afterwards.
bool RemoveLeftover(const std::string& path, std::string& why) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec && !FileExists(path)) return true;
  why = ec ? ec.message() : "still there";
  return false;
}

}  // namespace

// ---- the job ---------------------------------------------------------------

// ---- the ticket -------------------------------------------------------------

TSlotTicket::TSlotTicket(TSpooler& spooler, std::shared_ptr<TReportPool> pool, int index)
    : spooler_(spooler), pool_(std::move(pool)), index_(index) {}

TSlotTicket::~TSlotTicket() { spooler_.Release(*this); }

// ---- the spooler -------------------------------------------------------------

TSpooler::TSpooler(ServerContext& context) : context_(context), warm_(std::make_unique<TWarmWorkers>(*this)) {}

TSpooler::~TSpooler() = default;

int TSpooler::WaitingWorkerPid(int index) const { return warm_->Pid(index); }

int TSpooler::ZygotePid() const { return warm_->ZygotePid(); }

void TSpooler::SetWaitingWorkerIdle(std::chrono::seconds idle) { warm_->SetIdle(idle); }

std::string TSpooler::ProgramFolder() const {
  {
    std::lock_guard g(folderGuard_);
    if (!programFolder_.empty()) return programFolder_;
  }
  std::string folder = Konfiguration().BasisPfad.get();
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

void TSpooler::SetProgramFolder(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  std::lock_guard g(folderGuard_);
  programFolder_ = std::move(folder);
}

std::mutex& TSpooler::SlotLock(int index) {
  std::lock_guard g(slotLocksGuard_);
  auto& p = slotLocks_[index];
  if (!p) p = std::make_unique<std::mutex>();
  return *p;
}

void TSpooler::StartSpooler() {
  LogInfo("Starting Spooler...");
  {
    std::lock_guard figures(figuresGuard_);
    if (pool_ && !pool_->Slots.empty()) {
      LogInfo("Spooler already started: Pool=" + std::to_string(pool_->Slots.size()));
      return;
    }
  }
  const int p = Konfiguration().FReportPool.get();
  auto pool = std::make_shared<TReportPool>();
  for (int i = 0; i < p; ++i) {
    pool->Slots.push_back(std::make_unique<TReportSlot>());
    SlotLock(i);
  }
  {
    // Published whole: requests take the pool under figuresGuard_, so none
    // sees a half-built one. The spooler lock is not needed for it.
    std::lock_guard figures(figuresGuard_);
    pool_ = std::move(pool);
    stopped_ = false;
  }
  warm_->Start(ProgramFolder() + "tarvoreport", p);
  LogInfo("Spooler Started: Pool=" + std::to_string(p > 0 ? p : 0));
}

void TSpooler::StopSpooler() {
  LogInfo("Stopping Spooler...");
  {
    std::lock_guard figures(figuresGuard_);
    if (!pool_ || pool_->Slots.empty()) {
      LogInfo("Spooler already stopped");
      return;
    }
  }
  {
    SpoolerGuard g(*this, context_.SpoolerLock, ": Stopping");
    std::lock_guard figures(figuresGuard_);
    stopped_ = true;
    // Jobs still holding or waiting for a slot keep the discarded pool
    // alive through their tickets; they find it is no longer current and
    // leave the next pool's figures alone. The slot locks stay.
    pool_.reset();
    totalJobs_.store(0);
  }
  warm_->Stop();
  LogInfo("Spooler Stopped");
}

int TSpooler::BusySlots() const {
  std::lock_guard figures(figuresGuard_);
  int n = 0;
  if (pool_)
    for (const auto& s : pool_->Slots) n += s->Jobs.load() > 0 ? 1 : 0;
  return n;
}

int TSpooler::SlotCount() const {
  std::lock_guard figures(figuresGuard_);
  return pool_ ? static_cast<int>(pool_->Slots.size()) : 0;
}

int TSpooler::SlotJobs(int index) const {
  std::lock_guard figures(figuresGuard_);
  if (!pool_ || index < 0 || index >= static_cast<int>(pool_->Slots.size())) return 0;
  return pool_->Slots[index]->Jobs.load();
}

std::vector<std::string> TSpooler::SlotHashes(int index) const {
  std::lock_guard figures(figuresGuard_);
  if (!pool_ || index < 0 || index >= static_cast<int>(pool_->Slots.size())) return {};
  const auto& q = pool_->Slots[index]->Hashes;
  return {q.begin(), q.end()};
}

std::shared_ptr<TReportPool> TSpooler::CurrentPool() const {
  std::lock_guard figures(figuresGuard_);
  return stopped_ ? nullptr : pool_;
}

bool TSpooler::Stopped() const {
  std::lock_guard figures(figuresGuard_);
  return stopped_ || !pool_ || pool_->Slots.empty();
}

std::unique_ptr<TSlotTicket> TSpooler::Admit(TReportJob& job) {
  // The job text and its hash are made before the lock is taken: the lock
  // is held only for the bookkeeping.
  job.BuildJobText();
  SpoolerGuard g(*this, context_.SpoolerLock, "");
  const std::shared_ptr<TReportPool> pool = CurrentPool();
  if (!pool || pool->Slots.empty()) throw EReportRefused(kReportUnavailableText);

  auto& slots = pool->Slots;
  const int n = static_cast<int>(slots.size());
  int chosen = -1;
  if (job.Cache) {
    for (int i = 0; i < n && chosen < 0; ++i) {
      for (const auto& queued : slots[i]->Hashes) {
        LogTrace("Checking for identical Report-Job: hash=" + job.Hash + ", queuedHash=" + queued +
                 ", poolIndex=" + std::to_string(i));
        if (queued == job.Hash) {
          chosen = i;
          break;
        }
      }
    }
    if (chosen >= 0)
      LogTrace("Identical Report-Job found: hash=" + job.Hash + ", poolIndex=" + std::to_string(chosen));
    else
      LogTrace("No identical Report-Job found: hash=" + job.Hash);
  }
  if (chosen < 0) {
    const int limit = Konfiguration().FReportJobs.get();
    int best = -1;
    for (int i = 0; i < n; ++i) {
      const int jobs = slots[i]->Jobs.load();
      if (jobs == 0) {
        chosen = i;
        break;
      }
      if (jobs < limit && (best < 0 || jobs < slots[best]->Jobs.load())) best = i;
    }
    if (chosen < 0) chosen = best;
  }
  if (chosen < 0) throw EReportRefused(kReportLimitText);

  {
    std::lock_guard figures(figuresGuard_);
    slots[chosen]->Hashes.push_back(job.Hash);
  }
  slots[chosen]->Jobs.fetch_add(1);
  totalJobs_.fetch_add(1);
  return std::make_unique<TSlotTicket>(*this, pool, chosen);
}

void TSpooler::Release(TSlotTicket& ticket) {
  SpoolerGuard g(*this, context_.SpoolerLock, "");
  const std::shared_ptr<TReportPool> pool = CurrentPool();
  const bool current = pool && pool == ticket.pool_;
  if (ticket.slotLock_.owns_lock()) {
    // The trace id of the lines that took the slot lock.
    LogTrace(ticket.slotTraceId_ + " | Leave Critical Section (Request): Report Pool");
    ticket.slotLock_.unlock();
    LogTrace(ticket.slotTraceId_ + " | Leave Critical Section (Success): Report Pool");
  }
  if (!current) return;  // that pool is gone; the present one is not ours
  auto& slot = *pool->Slots[ticket.index_];
  {
    std::lock_guard figures(figuresGuard_);
    if (!slot.Hashes.empty()) slot.Hashes.pop_front();
  }
  slot.Jobs.fetch_sub(1);
  totalJobs_.fetch_sub(1);
}

std::string TSpooler::Execute(TSlotTicket& ticket, const TReportJob& job, const std::function<void()>& openDatabase,
                              const std::function<void()>& closeDatabase) {
  const int index = ticket.index_;
  const std::string slotText = std::to_string(index);
  {
    ticket.slotTraceId_ = NewTraceId();
    LogTrace(ticket.slotTraceId_ + " | Enter Critical Section (Request): Report Pool: poolIndex=" + slotText +
             ", poolJobs=" + std::to_string(ticket.pool_->Slots[index]->Jobs.load()) +
             ", totalJobs=" + std::to_string(totalJobs_.load()));
    ticket.slotLock_ = std::unique_lock<std::mutex>(SlotLock(index));
    LogTrace(ticket.slotTraceId_ + " | Enter Critical Section (Success): Report Pool");
  }
  {
    // Jobs that waited while the pool was discarded do not run in the
    // next pool's slot.
    SpoolerGuard g(*this, context_.SpoolerLock, "");
    if (CurrentPool() != ticket.pool_) throw EReportRefused(kReportUnavailableText);
  }

  struct Closer {
    const std::function<void()>& f;
    ~Closer() {
      if (f) f();
    }
  } closer{closeDatabase};
  if (openDatabase) openDatabase();

  const std::string folder = ProgramFolder();
  const std::string iniPath = folder + JobFileName(ticket.index_);
  const std::string pdfPath = folder + JobResultName(ticket.index_);
  const std::string reasonPath = folder + JobReasonName(ticket.index_);
  const std::string cacheFolder = CacheFolder();
  const std::string cachePath = cacheFolder + "/" + job.Hash + ".pdf";

  LogTrace("Saving Print Parameters: " + iniPath);
  WriteJobFile(iniPath, job.Text);

  bool cacheHit = false;
  if (job.Cache && FileExists(cachePath)) {
    LogTrace("Found PDF File in Cache: " + cachePath);
    cacheHit = true;
    context_.Metrics.ReportCacheHits.Add();
  }

  // The last job's document must be gone before a worker runs: a worker
  // that then writes nothing would otherwise be answered with it.
  std::string leftover;
  if (FileExists(pdfPath)) {
    LogTrace("Deleting PDF File: " + pdfPath);
    std::string why;
    if (!RemoveLeftover(pdfPath, why)) {
      LogError("Deleting PDF File failed: " + pdfPath);
      leftover = "Die alte Ausgabedatei " + pdfPath + " kann nicht gel\xC3\xB6scht werden: " + why;
    }
  }

  std::string bytes;
  if (cacheHit) {
    if (!ReadWholeFile(cachePath, bytes)) throw Failure("Reportfehler: ", job);
    LogTrace("Cached Report loaded");
    return bytes;
  }
  if (std::string why; leftover.empty() && FileExists(reasonPath) && !RemoveLeftover(reasonPath, why))
    leftover = "Die alte Fehlerdatei " + reasonPath + " kann nicht gel\xC3\xB6scht werden: " + why;
  if (!leftover.empty()) {
    const EReportFailed failure = ReportFailure(job, leftover);
    LogError(failure.what());
    throw failure;
  }

  const std::string program = folder + "tarvoreport";
  // Whatever becomes of this job, the slot gets its next waiting worker.
  struct Refiller {
    TWarmWorkers& warm;
    int index;
    ~Refiller() { warm.Refill(index); }
  } refiller{*warm_, index};

  LogTrace("Starting Print Process: " + program);
  LogTrace("Executing tarvoreport.exe: HWND=0, poolIndex=" + slotText);
  // The slot's waiting worker takes the job when it can; else one is
  // started for it.
  std::string why;
  bool fault = false;
  std::unique_ptr<TWarmWorker> waiting = warm_->Take(index, why);
  if (waiting && !waiting->Hand(std::chrono::steady_clock::now() + kWaitingWorkerReadyBound, why, fault))
    waiting.reset();
  // No waiting worker could take it: one forked now still spares the job
  // the program's start. Not after a worker that could not get ready: the
  // job's own worker then shows the reason.
  if (!waiting && !fault && (waiting = warm_->ForkForJob(index))) {
    LogInfo("Forking tarvoreport.exe for the job: poolIndex=" + slotText + (why.empty() ? "" : ": " + why));
    why.clear();
    if (!waiting->Hand(std::chrono::steady_clock::now() + kWaitingWorkerReadyBound, why, fault)) waiting.reset();
  }
  if (!waiting && !why.empty()) {
    const std::string text = "Starting tarvoreport.exe for the job: poolIndex=" + slotText + ": " + why;
    if (fault)
      LogError(text);
    else
      LogInfo(text);
  }
  std::unique_ptr<TWorkerProcess> started;
  if (!waiting) {
    try {
      started = std::make_unique<TWorkerProcess>(
          program, std::vector<std::string>{"tarvoreport", "--WEB", "--POOL=" + slotText});
    } catch (const std::exception& e) {
      LogError("Executing Process tarvoreport.exe failed");
      LogDebug(std::string("Exception: ") + e.what());
      throw Failure("Ausf\xC3\xBChrung des Druckprozesses fehlgeschlagen: ", job);
    }
  }
  std::unique_ptr<TStartedJob> startedJob;
  if (started) startedJob = std::make_unique<TStartedJob>(*started);
  TJobProcess* worker = waiting ? static_cast<TJobProcess*>(waiting.get()) : startedJob.get();
  const std::string handle = std::to_string(worker->Pid());
  LogTrace("Process tarvoreport.exe started: hProcess=" + handle + ", poolIndex=" + slotText);

  // The deadline counts from the start of the worker, or from the moment
  // a waiting worker took the job.
  const int timeout = Konfiguration().FReportTimeout.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 1);
  LogTrace("Report Timer started");
  bool timedOut = false;
  const bool ended = worker->Wait(deadline, [&] {
    timedOut = true;
    context_.Metrics.ReportTimedOut.Add();
    LogError("Timeout: Cancelling report...");
    LogTrace("Kill Process [" + handle + "]");
  });
  if (!ended && worker->Running()) LogError("Killing Process failed [" + handle + "]");
  const int exitCode = worker->ExitCode();
  LogTrace("Waiting for tarvoreport.exe: hProcess=" + handle + ", ExitCode=" + std::to_string(exitCode) +
           ", poolIndex=" + slotText);
  LogTrace("Closing Process Handle: hProcess=" + handle + ", poolIndex=" + slotText);
  worker = nullptr;
  startedJob.reset();
  started.reset();
  waiting.reset();
  if (timedOut) {
    const std::string text = Failure("Reportfehler: ", job).what();
    LogError(text);
    throw EReportFailed(text);
  }

  if (!FileExists(pdfPath)) {
    // The worker's own reason; else how it ended.
    std::string reason = ReadJobReason(reasonPath);
    // A status that is not known (-1) says nothing about the job.
    if (reason.empty() && exitCode > 0)
      reason = exitCode > 128 ? "Der Druckprozess wurde durch das Signal " + std::to_string(exitCode - 128) + " beendet"
                              : "Der Druckprozess endete mit dem Code " + std::to_string(exitCode);
    if (reason.empty()) reason = "Der Druckprozess hat keine Ausgabedatei geschrieben";
    const std::string text = ReportFailure(job, reason).what();
    LogError(text);
    throw EReportFailed(text);
  }
  LogTrace("Reading PDF File: " + pdfPath);
  if (!ReadWholeFile(pdfPath, bytes)) {
    const std::string text = Failure("Reportfehler: ", job).what();
    LogError(text);
    throw EReportFailed(text);
  }
  LogTrace("Report created");
  if (job.Cache) {
    try {
      std::error_code ec;
      fs::create_directories(cacheFolder, ec);
      // A plain rename that refuses to replace an existing file.
      std::string why;
      if (!MoveFileNoReplace(pdfPath, cachePath, why)) throw EReportFailed(why + ": " + cachePath);
      LogTrace("Report moved to Cache: " + job.Hash + ".pdf");
    } catch (const std::exception& e) {
      LogError(std::string("Moving Report to Cache failed: ") + e.what());
    }
  }
  return bytes;
}

}  // namespace tarvo::server
