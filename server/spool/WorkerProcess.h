// The report worker process: a child process of the platform unit
// (common/Platform.h), started, waited for with a deadline and killed
// there; or a waiting worker that runs the job (server/spool/WarmWorker.h),
// which may be a process the zygote forked. The spooler waits for either
// through TJobProcess.
#pragma once

#include <chrono>
#include <functional>

#include "common/Platform.h"

namespace tarvo::server {

using TWorkerProcess = ::tarvo::ChildProcess;

// The process running a job, as the spooler waits for it. One owner thread.
class TJobProcess {
 public:
  virtual ~TJobProcess() = default;
  virtual int Pid() const = 0;
  // Waits until it ends or `deadline` passes; at the deadline `onTimeout`
  // runs once and the process is killed. True when it ended by itself.
  virtual bool Wait(std::chrono::steady_clock::time_point deadline, const std::function<void()>& onTimeout) = 0;
  // Its exit status once ended (128 + signal number for a signal); -1 when
  // it is not known (its parent, the zygote, ended before it did).
  virtual int ExitCode() const = 0;
  virtual bool Running() const = 0;
};

// A worker started for its job.
class TStartedJob : public TJobProcess {
 public:
  explicit TStartedJob(TWorkerProcess& process) : process_(process) {}
  int Pid() const override { return process_.Pid(); }
  bool Wait(std::chrono::steady_clock::time_point deadline, const std::function<void()>& onTimeout) override {
    return process_.Wait(deadline, onTimeout);
  }
  int ExitCode() const override { return process_.ExitCode(); }
  bool Running() const override { return process_.Running(); }

 private:
  TWorkerProcess& process_;
};

}  // namespace tarvo::server
