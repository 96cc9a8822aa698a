// Report workers started ahead of their jobs. For every free slot the
// spooler keeps one tarvoreport waiting: it has done what every job needs
// (process start, Qt, fonts, the configuration, the database attachment)
// and waits on its standard input, a local stream socket, for the word that
// the slot's job file is written (report/Vorstart.h has the worker's side
// and the lines on the socket). The job then runs in that process exactly
// as in one started for it, and the process ends with it: one process per
// job, killed at the time-out, a crash frees the slot.
//
// Waiting workers are forked by the spooler's zygote, a tarvoreport
// started with "--ZYGOTE" that has done the job-independent start-up once
// (report/Zygote.h); a fork costs a fraction of a start. When the zygote
// has ended (crashed, killed), a waiting worker is started the usual way
// with "--VORSTART=S", the log says why, and a new zygote is started (at
// once; one that keeps ending soon after its start at most every
// kZygoteRetry). A zygote whose tarvoserver.ini
// or program file changed since its start is replaced before it forks.
//
// A waiting worker is not handed a job when the settings it read may be
// out of date (tarvoserver.ini or the program file changed since it or its
// zygote was started), when it has waited close to its idle time, when it
// ended or could not get ready. When the zygote is there, the job's worker
// is then forked at once (a worker that could not get ready is an
// exception: its job starts its own worker the usual way); else it is
// started the usual way. The log says why either way. The next waiting worker is started when the
// slot's job is done. REPORT-VORSTART=NEIN: no zygote, no worker waits,
// every job starts its own.
//
// Threads: Start and Stop on the GUI thread (through the spooler), Take
// and Refill on request threads while they hold the slot's lock, and the
// set's watch thread (started by Start, joined by Stop), which reaps a
// waiting worker or the zygote as soon as it ends, so that none is left a
// zombie, and logs why the zygote ended. One lock guards the set; it is
// taken after the slot lock and never held while waiting for a job.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/DXLogger.h"
#include "common/Platform.h"
#include "common/PlatformProcess.h"
#include "server/spool/WorkerProcess.h"

namespace tarvo::server {

// How long a waiting worker keeps its process and its database attachment
// (which counts against the database's licences) before it ends itself.
inline constexpr std::chrono::seconds kVorstartIdle{120};
// How soon a zygote that ended is started again after its last start.
inline constexpr std::chrono::seconds kZygoteRetry{10};

// What a worker read when it started: the bytes and the time stamp of
// tarvoserver.ini and the program file's time stamp and size.
std::string WorkerSettingsStamp(const std::string& folder, const std::string& program);

// The prepared parent of the waiting workers (report/Zygote.h).
class TZygote {
 public:
  // Starts `program` with "--ZYGOTE". Raises std::runtime_error when it
  // cannot be started.
  TZygote(const std::string& program, std::string stamp);
  // Tells it to end (its forked workers live on), then kills it after a
  // short bound.
  ~TZygote();
  TZygote(const TZygote&) = delete;
  TZygote& operator=(const TZygote&) = delete;

  int Pid() const { return process_->Pid(); }
  const std::string& Stamp() const { return stamp_; }
  // A descriptor readable when it ends (0: none).
  int Handle() const { return process_->Handle(); }
  // Whether it has ended (reaped now if so); ExitCode() then tells how.
  bool Ended() { return process_->TryReap(); }
  int ExitCode() const { return process_->ExitCode(); }
  // Asks for a waiting worker for `slot` whose socket end is `workerEnd`
  // (a copy goes to the zygote). False when the zygote is gone.
  bool Fork(int slot, std::chrono::seconds idle, int workerEnd);
  // Whether it has said that it is prepared (fonts, a throwaway page); a
  // fork asked of it before waits for that. Does not wait.
  bool Prepared();

 private:
  ProcessChannel channel_;
  ChannelLineReader reader_{channel_.ParentEnd()};
  std::unique_ptr<ChildProcess> process_;
  std::string stamp_;
  bool prepared_ = false;
};

// One worker waiting for its job, started for it or forked by the zygote.
class TWarmWorker : public TJobProcess {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts `program` for slot `slot`. Raises EPlatformError when it
  // cannot be started.
  TWarmWorker(const std::string& program, int slot, std::chrono::seconds idle, std::string stamp);
  // Has `zygote` fork it. Raises ESpoolError when the zygote is gone.
  TWarmWorker(TZygote& zygote, int slot, std::chrono::seconds idle);
  // A worker still waiting is told to end, then killed.
  ~TWarmWorker() override;
  TWarmWorker(const TWarmWorker&) = delete;
  TWarmWorker& operator=(const TWarmWorker&) = delete;

  // Its process id; 0 while a forked worker has not told it yet.
  int Pid() const override;
  bool Forked() const { return !process_; }
  const std::string& Stamp() const { return stamp_; }
  // Whether it has waited so long that it may be ending by itself.
  bool NearIdleEnd(Clock::time_point now) const;
  // A descriptor readable when a worker started for it ends (0: none, or
  // a forked one, which the zygote reaps); reaps such a worker once ended.
  int ReapHandle() const { return process_ ? process_->Handle() : 0; }
  // Whether the zygote ended before it forked this worker.
  bool Lost() const;
  void ReapIfEnded();

  // Hands the job over: waits for the worker to be ready (at most until
  // `readyDeadline`), sends the word and waits for its confirmation. True:
  // the process runs the job now. False: `why` says why, and the fault
  // flag whether the worker reported that it could not get ready; the
  // process is ended.
  bool Hand(Clock::time_point readyDeadline, std::string& why, bool& fault);

  // The process running the handed job.
  bool Wait(Clock::time_point deadline, const std::function<void()>& onTimeout) override;
  int ExitCode() const override { return process_ ? process_->ExitCode() : exitCode_; }
  bool Running() const override { return process_ ? process_->Running() : !ended_; }

  // Tells a waiting worker to end (its side of the socket reads the end).
  void Dismiss() { channel_.CloseParentEnd(); }
  // Waits until it has ended, at most until `deadline`; kills it then.
  void End(Clock::time_point deadline);

 private:
  // A forked worker's first line, "PID <pid>" with its pidfd; false when
  // it did not come by `deadline` (`closed`: the socket ended).
  bool Hello(Clock::time_point deadline, bool& closed) const;
  // A forked worker's end: its status from the zygote's "EXIT" line.
  bool WaitForked(Clock::time_point deadline);

  ProcessChannel channel_;
  mutable ChannelLineReader reader_;
  std::unique_ptr<ChildProcess> process_;             // started for it
  mutable std::unique_ptr<ProcessReference> forked_;  // forked by the zygote
  std::string stamp_;
  Clock::time_point idleEnd_;
  mutable int pid_ = 0;
  bool handed_ = false;
  mutable bool ended_ = false;
  mutable int exitCode_ = -1;
};

// The waiting workers of the spooler's slots, at most one per slot, and
// their zygote.
class TWarmWorkers {
 public:
  explicit TWarmWorkers(const TLevelLogger& log) : log_(log) {}
  ~TWarmWorkers() { Stop(); }
  TWarmWorkers(const TWarmWorkers&) = delete;
  TWarmWorkers& operator=(const TWarmWorkers&) = delete;

  // From now on slots [0, slots) of `program` (its folder holds
  // tarvoserver.ini) are kept with a waiting worker each, when
  // REPORT-VORSTART is on; starts the zygote and them.
  void Start(const std::string& program, int slots);
  // Ends every waiting worker (told first, killed after a short bound) and
  // the zygote, and starts none until the next Start.
  void Stop();

  // The slot's waiting worker, taken out, when one is there and may be
  // handed the job; otherwise null, and `why` says why when there was one
  // (it is ended). REPORT-VORSTART=NEIN: always null.
  std::unique_ptr<TWarmWorker> Take(int slot, std::string& why);
  // A worker forked now for the slot's job, when the slot had no waiting
  // worker that could take it (it ended, reached its idle time, was never
  // started): the job still skips the program's start. Null when
  // REPORT-VORSTART is off, the set is stopped, or no zygote of today's
  // settings is prepared (a fork would wait for its preparation, which
  // takes longer than a start of the job's own worker).
  std::unique_ptr<TWarmWorker> ForkForJob(int slot);
  // Starts the slot's next waiting worker when none is there, the set is
  // started, the slot belongs to it and REPORT-VORSTART is on; with
  // REPORT-VORSTART=NEIN ends the zygote.
  void Refill(int slot);

  // How long the next workers wait for a job (tests make it short).
  void SetIdle(std::chrono::seconds idle);
  // The slot's waiting worker's process id, 0 when none or not known yet;
  // the zygote's, 0 when none runs (tests, benchmarks).
  int Pid(int slot) const;
  int ZygotePid() const;

 private:
  void StartLocked(int slot);
  // The zygote to fork from, started or replaced when needed; null when
  // none can run now.
  TZygote* ZygoteLocked(const std::string& stamp);
  // Logs the end of the zygote and when the next may start.
  void ZygoteEndedLocked();
  void Watch();
  void Wake();

  const TLevelLogger& log_;
  mutable std::mutex guard_;
  bool started_ = false;
  std::string program_;
  std::string folder_;
  int slots_ = 0;
  std::chrono::seconds idle_ = kVorstartIdle;
  std::map<int, std::unique_ptr<TWarmWorker>> workers_;
  std::unique_ptr<TZygote> zygote_;
  std::chrono::steady_clock::time_point nextZygoteStart_{};
  std::chrono::steady_clock::time_point zygoteStarted_{};
  bool quickRetryUsed_ = false;
  // The watch thread and the socket pair that wakes it (a byte on the
  // parent end) when the set changes or it is to end.
  std::unique_ptr<ProcessChannel> wake_;
  std::thread watch_;
  bool stopping_ = false;
};

}  // namespace tarvo::server
