// Report workers started ahead of their jobs. For every free slot the
// spooler keeps one tarvoreport started with "--VORSTART=S": it has done
// what every job needs (process start, Qt, fonts, the configuration, the
// database attachment) and waits on its standard input, a local stream
// socket, for the word that the slot's job file is written
// (report/Vorstart.h has the worker's side and the lines on the socket).
// The job then runs in that process exactly as in one started for it, and
// the process ends with it: one process per job, killed at the time-out,
// a crash frees the slot.
//
// A waiting worker is not handed a job when the settings it read may be
// out of date (tarvoserver.ini or the program file changed since it was
// started), when it has waited close to its idle time, when it ended or
// could not get ready: the job's worker is then started the usual way and
// the log says why. The next waiting worker is started when the slot's job
// is done. REPORT-VORSTART=NEIN: no worker waits, every job starts its own.
//
// Threads: Start and Stop on the GUI thread (through the spooler), Take
// and Refill on request threads while they hold the slot's lock. One lock
// guards the set; it is taken after the slot lock and never held while
// waiting for a worker.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/DXLogger.h"
#include "common/Platform.h"
#include "common/PlatformProcess.h"

namespace tarvo::server {

// How long a waiting worker keeps its process and its database attachment
// (which counts against the database's licences) before it ends itself.
inline constexpr std::chrono::seconds kVorstartIdle{120};

// What a worker read when it started: the bytes and the time stamp of
// tarvoserver.ini and the program file's time stamp and size.
std::string WorkerSettingsStamp(const std::string& folder, const std::string& program);

// One worker waiting for its job.
class TWarmWorker {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts `program` for slot `slot`. Raises EPlatformError when it
  // cannot be started.
  TWarmWorker(const std::string& program, int slot, std::chrono::seconds idle, std::string stamp);
  // A worker still waiting is told to end, then killed.
  ~TWarmWorker();
  TWarmWorker(const TWarmWorker&) = delete;
  TWarmWorker& operator=(const TWarmWorker&) = delete;

  int Pid() const { return process_->Pid(); }
  const std::string& Stamp() const { return stamp_; }
  // Whether it has waited so long that it may be ending by itself.
  bool NearIdleEnd(Clock::time_point now) const;

  // Hands the job over: waits for the worker to be ready (at most until
  // `readyDeadline`), sends the word and waits for its confirmation. True:
  // the process runs the job now. False: `why` says why, and the fault
  // flag whether the worker reported that it could not get ready; the
  // process is ended.
  bool Hand(Clock::time_point readyDeadline, std::string& why, bool& fault);

  // The process, for the wait and the kill of a handed job.
  ChildProcess& Process() { return *process_; }

  // Tells a waiting worker to end (its side of the socket reads the end).
  void Dismiss() { channel_.CloseParentEnd(); }
  // Waits until it has ended, at most until `deadline`; kills it then.
  void End(Clock::time_point deadline);

 private:
  ProcessChannel channel_;
  ChannelLineReader reader_;
  std::unique_ptr<ChildProcess> process_;
  std::string stamp_;
  Clock::time_point idleEnd_;
  bool handed_ = false;
};

// The waiting workers of the spooler's slots, at most one per slot.
class TWarmWorkers {
 public:
  explicit TWarmWorkers(const TLevelLogger& log) : log_(log) {}
  ~TWarmWorkers() { Stop(); }
  TWarmWorkers(const TWarmWorkers&) = delete;
  TWarmWorkers& operator=(const TWarmWorkers&) = delete;

  // From now on slots [0, slots) of `program` (its folder holds
  // tarvoserver.ini) are kept with a waiting worker each, when
  // REPORT-VORSTART is on; starts them.
  void Start(const std::string& program, int slots);
  // Ends every waiting worker (told first, killed after a short bound) and
  // starts none until the next Start.
  void Stop();

  // The slot's waiting worker, taken out, when one is there and may be
  // handed the job; otherwise null, and `why` says why when there was one
  // (it is ended). REPORT-VORSTART=NEIN: always null.
  std::unique_ptr<TWarmWorker> Take(int slot, std::string& why);
  // Starts the slot's next waiting worker when none is there, the set is
  // started, the slot belongs to it and REPORT-VORSTART is on.
  void Refill(int slot);

  // How long the next workers wait for a job (tests make it short).
  void SetIdle(std::chrono::seconds idle);
  // The slot's waiting worker's process id, 0 when none (tests).
  int Pid(int slot) const;

 private:
  void StartLocked(int slot);

  const TLevelLogger& log_;
  mutable std::mutex guard_;
  bool started_ = false;
  std::string program_;
  std::string folder_;
  int slots_ = 0;
  std::chrono::seconds idle_ = kVorstartIdle;
  std::map<int, std::unique_ptr<TWarmWorker>> workers_;
};

}  // namespace tarvo::server
