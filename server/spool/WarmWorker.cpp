/*
 * Keeps one report worker waiting per spooler slot, either forked by a zygote process or spawned
 * directly, and hands it a job through lines on a socket pair. TZygote spawns the zygote and sends
 * it "FORK slot idle" together with the worker's socket end. A forked TWarmWorker first reads "PID
 * n" from that socket; Hand then waits for "READY" or "FAIL", sends "GO" and expects "OK", and an
 * "EXIT n" line reports the worker's end. TWarmWorkers keeps workers_ and zygote_ under guard_.
 * Its watch thread waits on their end descriptors, reaps them, and replaces an ended zygote and
 * the workers it had not yet forked.
 */
#include "server/spool/WarmWorker.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/Konfiguration.h"
#include "server/spool/SpoolError.h"

namespace tarvo::server {

namespace {

using Clock = std::chrono::steady_clock;

// A worker whose idle time ends within this margin is not handed a job:
// it could end by itself between the word and its confirmation.
constexpr auto kIdleMargin = std::chrono::seconds(3);
// How long a handed worker may take to confirm, and a dismissed one to end.
constexpr auto kConfirmBound = std::chrono::seconds(2);
constexpr auto kEndBound = std::chrono::milliseconds(300);
// How long the zygote's "EXIT" line of a killed worker may take.
constexpr auto kExitLineBound = std::chrono::seconds(2);

// Joins the modification time (seconds.nanoseconds) and the size, e.g. seconds 12, nanoseconds 5,
// size 40 give "12.5/40". A missing file gives "-", so the stamp changes once the file appears.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size);
}

// The number after `prefix` in `line`; false when the line is not that.
bool NumberAfter(const std::string& line, const char* prefix, int& value) {
  const std::string p = prefix;
  // rfind at position 0 matches only a prefix at the very start of the line.
  if (line.rfind(p, 0) != 0) return false;
  const char* begin = line.data() + p.size();
  const char* end = line.data() + line.size();
  const auto r = std::from_chars(begin, end, value);
  // The whole rest must be the number: "EXIT 3" gives 3, while "EXIT 3x" and "EXIT " give false;
  // from_chars accepts a leading '-' but no space or '+'.
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

// The stamp holds the ini's full bytes as well as its time stamp, so an edit is seen even when the
// time stamp and size stay the same; an unreadable ini adds no bytes.
std::string WorkerSettingsStamp(const std::string& folder, const std::string& program) {
  const std::string ini = folder + "tarvoserver.ini";
  std::string bytes;
  {
    std::ifstream f(ini, std::ios::binary);
    std::ostringstream s;
    if (f) s << f.rdbuf();
    bytes = std::move(s).str();
  }
  return FileStamp(ini) + "|" + FileStamp(program) + "|" + bytes;
}

// ---- the zygote ---------------------------------------------------------------

TZygote::TZygote(const std::string& program, std::string stamp) : stamp_(std::move(stamp)) {
  // The child gets its end of the channel; the parent then drops its own copy of that end.
  process_ =
      std::make_unique<ChildProcess>(program, std::vector<std::string>{"tarvoreport", "--ZYGOTE"}, channel_.ChildEnd());
  channel_.CloseChildEnd();
}

TZygote::~TZygote() {
  // Closing the parent end is the zygote's word to end; Wait bounds that by kEndBound.
  channel_.CloseParentEnd();
  process_->Wait(Clock::now() + kEndBound, {});
}

bool TZygote::Fork(int slot, std::chrono::seconds idle, int workerEnd) {
  // TryReap true means the zygote has already ended, so no request is sent and the caller treats
  // false as "gone".
  if (process_->TryReap()) return false;
  // Slot 2 with idle 120 s sends "FORK 2 120\n" carrying workerEnd, bounded by kConfirmBound.
  return ChannelSendDescriptor(channel_.ParentEnd(),
                               "FORK " + std::to_string(slot) + " " + std::to_string(idle.count()) + "\n", workerEnd,
                               Clock::now() + kConfirmBound);
}

bool TZygote::Prepared() {
  std::string line;
  while (!prepared_ && reader_.Read(Clock::now(), line) == ChannelLineReader::Result::Line) prepared_ = line == "READY";
  return prepared_;
}

// ---- one waiting worker -------------------------------------------------------

TWarmWorker::TWarmWorker(const std::string& program, int slot, std::chrono::seconds idle, std::string stamp)
    : reader_(channel_.ParentEnd()), stamp_(std::move(stamp)), idleEnd_(Clock::now() + idle) {
  process_ =
      std::make_unique<ChildProcess>(program,
                                     std::vector<std::string>{"tarvoreport", "--WEB", "--POOL=" + std::to_string(slot),
                                                              "--VORSTART=" + std::to_string(idle.count())},
                                     channel_.ChildEnd());
  channel_.CloseChildEnd();
}

TWarmWorker::TWarmWorker(TZygote& zygote, int slot, std::chrono::seconds idle)
    : reader_(channel_.ParentEnd()), stamp_(zygote.Stamp()), idleEnd_(Clock::now() + idle) {
  // The child end is closed whether or not the request went out, since on success the zygote holds
  // its own copy.
  const bool asked = zygote.Fork(slot, idle, channel_.ChildEnd());
  channel_.CloseChildEnd();
  if (!asked) {
    ended_ = true;
    // StartLocked and ForkForJob catch this and fall back.
    throw ESpoolError("the zygote tarvoreport.exe [" + std::to_string(zygote.Pid()) + "] has ended");
  }
}

TWarmWorker::~TWarmWorker() {
  // Only a worker never handed a job is told to end and waited for; a forked process not yet seen
  // to end is then killed through its pidfd reference.
  if (!handed_ && Running()) End(Clock::now() + kEndBound);
  if (forked_ && !ended_) forked_->Kill();
}

int TWarmWorker::Pid() const {
  if (process_) return process_->Pid();
  // A forked worker's pid is known only after its "PID" line; Hello with deadline now reads only
  // what has already arrived.
  if (!forked_ && !ended_) {
    bool closed = false;
    Hello(Clock::now(), closed);
  }
  return pid_;
}

// With idleEnd_ at start+120 s, at start+118 s this gives 118+3 >= 120, true, so the worker is not
// handed.
bool TWarmWorker::NearIdleEnd(Clock::time_point now) const { return now + kIdleMargin >= idleEnd_; }

bool TWarmWorker::Lost() const {
  // Only a forked worker that has not yet sent its PID line can be lost.
  if (process_ || forked_) return false;
  bool closed = false;
  Hello(Clock::now(), closed);
  return closed;
}

void TWarmWorker::ReapIfEnded() {
  if (process_) process_->TryReap();
}

// Lines other than "PID" and "EXIT" are skipped, as is a pid <= 0; the descriptor taken with the
// PID line becomes the worker's process reference.
bool TWarmWorker::Hello(Clock::time_point deadline, bool& closed) const {
  closed = false;
  if (forked_) return true;
  std::string line;
  for (;;) {
    const auto got = reader_.Read(deadline, line);
    if (got == ChannelLineReader::Result::TimedOut) return false;
    int value = 0;
    if (got == ChannelLineReader::Result::Closed || NumberAfter(line, "EXIT ", value)) {
      // The zygote could not fork it, or it ended before it said who it is.
      closed = true;
      ended_ = true;
      // A closed socket carries no status, so exitCode_ keeps -1 unless an EXIT line came.
      if (got == ChannelLineReader::Result::Line) exitCode_ = value;
      return false;
    }
    if (NumberAfter(line, "PID ", value) && value > 0) {
      pid_ = value;
      forked_ = std::make_unique<ProcessReference>(value, reader_.TakeDescriptor());
      return true;
    }
  }
}

void TWarmWorker::End(Clock::time_point deadline) {
  Dismiss();
  Wait(deadline, {});
}

// Returns true once the end is known: from an "EXIT n" line, which sets the status, or after the
// socket closes, by polling the reference every 5 ms until it ends or the deadline passes.
bool TWarmWorker::WaitForked(Clock::time_point deadline) {
  if (ended_) return true;
  std::string line;
  for (;;) {
    const auto got = reader_.Read(deadline, line);
    if (got == ChannelLineReader::Result::TimedOut) return false;
    int value = 0;
    if (got == ChannelLineReader::Result::Line) {
      if (!NumberAfter(line, "EXIT ", value)) continue;  // a late line of the exchange
      exitCode_ = value;
      ended_ = true;
      return true;
    }
    // Every copy of the worker's end is gone: the zygote ended before the
    // worker, whose status is then not known; the worker ends by itself or
    // is killed at the deadline.
    while (forked_ && !forked_->Ended()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ended_ = true;
    return true;
  }
}

// A spawned worker waits on its process. A forked one that never sent its PID returns true only if
// its socket closed; on time-out it calls onTimeout and returns false without a kill, since there
// is no pid. Otherwise a missed deadline calls onTimeout, kills the worker and gives up to
// kExitLineBound for the zygote's EXIT line to fill in the status; false is still returned.
bool TWarmWorker::Wait(Clock::time_point deadline, const std::function<void()>& onTimeout) {
  if (process_) return process_->Wait(deadline, onTimeout);
  if (!forked_ && !ended_) {
    // It never said who it is: the end of its socket is all there is.
    bool closed = false;
    if (!Hello(deadline, closed)) {
      if (onTimeout && !closed) onTimeout();
      return closed;
    }
  }
  if (WaitForked(deadline)) return true;
  if (onTimeout) onTimeout();
  if (forked_) forked_->Kill();
  WaitForked(Clock::now() + kExitLineBound);
  return false;
}

bool TWarmWorker::Hand(Clock::time_point readyDeadline, std::string& why, bool& fault) {
  fault = false;
  std::string line;
  ChannelLineReader::Result ready = ChannelLineReader::Result::TimedOut;
  int exited = 0;
  bool hello = true, closed = false;
  // A spawned worker sends no PID line, so hello stays true for it.
  if (!process_) hello = Hello(readyDeadline, closed);
  if (hello) {
    ready = reader_.Read(readyDeadline, line);
    // An EXIT line instead of READY is handled like a closed socket.
    if (ready == ChannelLineReader::Result::Line && NumberAfter(line, "EXIT ", exited)) {
      exitCode_ = exited;
      ended_ = true;
      ready = ChannelLineReader::Result::Closed;
    }
  } else if (closed) {
    ready = ChannelLineReader::Result::Closed;
  }
  // Pid() is taken after Hello so a forked worker's pid is filled in; it may still be 0.
  const std::string pid = std::to_string(Pid());
  if (ready == ChannelLineReader::Result::TimedOut) {
    why = "waiting tarvoreport.exe [" + pid + "] not ready in time";
  } else if (ready == ChannelLineReader::Result::Closed) {
    Wait(Clock::now() + kEndBound, {});
    why = "waiting tarvoreport.exe [" + pid + "] ended (ExitCode=" + std::to_string(ExitCode()) + ")";
  } else if (line.rfind("FAIL", 0) == 0) {
    fault = true;
    why = "tarvoreport.exe [" + pid + "] could not get ready:" + line.substr(4);
  } else if (line != "READY") {
    why = "waiting tarvoreport.exe [" + pid + "] answered unexpectedly";
  } else if (forked_ && forked_->Ended()) {
    // Killed after it got ready: the zygote's copy of its socket end keeps
    // the socket open until the zygote has reaped it.
    Wait(Clock::now() + kEndBound, {});
    why = "waiting tarvoreport.exe [" + pid + "] ended (ExitCode=" + std::to_string(ExitCode()) + ")";
  } else if (!ChannelSend(channel_.ParentEnd(), "GO\n", Clock::now() + kConfirmBound) ||
             reader_.Read(Clock::now() + kConfirmBound, line) != ChannelLineReader::Result::Line || line != "OK") {
    if (NumberAfter(line, "EXIT ", exited)) {
      exitCode_ = exited;
      ended_ = true;
      // The status in why is the text after "EXIT " as sent.
      why = "waiting tarvoreport.exe [" + pid + "] ended (ExitCode=" + line.substr(5) + ")";
    } else {
      why = "waiting tarvoreport.exe [" + pid + "] did not take the job";
    }
  } else {
    // handed_ keeps the destructor from dismissing the worker that now runs the job.
    handed_ = true;
    return true;
  }
  // Every failed path ends the worker: dismiss, then wait at most kEndBound.
  End(Clock::now() + kEndBound);
  return false;
}

// ---- the slots' workers -------------------------------------------------------

void TWarmWorkers::Start(const std::string& program, int slots) {
  std::lock_guard g(guard_);
  started_ = true;
  program_ = program;
  // For "/opt/t/tarvoreport" this gives "/opt/t/"; with no '/', npos+1 wraps to 0 and the folder
  // is empty.
  folder_ = program.substr(0, program.rfind('/') + 1);
  slots_ = slots;
  nextZygoteStart_ = {};
  quickRetryUsed_ = false;
  // The watch thread is started once and survives repeated Start calls; wake_ must exist before
  // Watch reads it.
  if (!watch_.joinable()) {
    stopping_ = false;
    wake_ = std::make_unique<ProcessChannel>();
    watch_ = std::thread([this] { Watch(); });
  }
  // With REPORT-VORSTART off, no worker is started, but the watch thread runs.
  if (!Konfiguration().ReportVorstart.get()) return;
  for (int i = 0; i < slots; ++i)
    if (!workers_[i]) StartLocked(i);
}

void TWarmWorkers::Stop() {
  // Moving workers and zygote out under the lock lets them end without holding guard_, while Take
  // and Refill see an empty, stopped set.
  std::map<int, std::unique_ptr<TWarmWorker>> ending;
  std::unique_ptr<TZygote> zygote;
  {
    std::lock_guard g(guard_);
    started_ = false;
    stopping_ = true;
    ending.swap(workers_);
    zygote.swap(zygote_);
  }
  Wake();
  // Wake comes before the join so that Watch leaves its wait and sees stopping_.
  if (watch_.joinable()) watch_.join();
  // All are told first, so that they end side by side.
  for (auto& [slot, w] : ending)
    if (w) w->Dismiss();
  // One shared deadline of 2 s for all, since all were dismissed together.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (auto& [slot, w] : ending)
    if (w) w->End(deadline);
  ending.clear();
  zygote.reset();
  std::lock_guard g(guard_);
  // Reset under guard_ because Wake, called under guard_, tests wake_.
  wake_.reset();
}

void TWarmWorkers::ZygoteEndedLocked() {
  log_.LogError("tarvoreport.exe zygote [" + std::to_string(zygote_->Pid()) +
                "] ended (ExitCode=" + std::to_string(zygote_->ExitCode()) + ")");
  zygote_.reset();
  // Started again at once, but one that keeps ending soon after its start
  // is started at most every kZygoteRetry.
  const auto now = Clock::now();
  // With kZygoteRetry 10 s: a zygote that ran 10 s or more is restarted at once; the first one to
  // end within 10 s is too; a second quick end waits until 10 s after its start.
  if (now - zygoteStarted_ >= kZygoteRetry) {
    quickRetryUsed_ = false;
    nextZygoteStart_ = now;
  } else if (!quickRetryUsed_) {
    quickRetryUsed_ = true;
    nextZygoteStart_ = now;
  } else {
    nextZygoteStart_ = zygoteStarted_ + kZygoteRetry;
  }
}

TZygote* TWarmWorkers::ZygoteLocked(const std::string& stamp) {
  if (zygote_ && zygote_->Ended()) ZygoteEndedLocked();
  // A stale zygote is replaced, and nextZygoteStart_ is cleared so the new one starts at once.
  if (zygote_ && zygote_->Stamp() != stamp) {
    log_.LogInfo(
        "Starting a new tarvoreport.exe zygote: tarvoserver.ini or tarvoreport changed since tarvoreport.exe "
        "zygote [" +
        std::to_string(zygote_->Pid()) + "] started");
    zygote_.reset();
    nextZygoteStart_ = {};
  }
  const auto now = Clock::now();
  if (!zygote_ && now >= nextZygoteStart_) {
    zygoteStarted_ = now;
    try {
      zygote_ = std::make_unique<TZygote>(program_, stamp);
      log_.LogDebug("tarvoreport.exe zygote started: pid=" + std::to_string(zygote_->Pid()));
      // The watch thread must pick up the new zygote's end descriptor.
      Wake();
    } catch (const std::exception& e) {
      // A failed start waits a full kZygoteRetry before the next try.
      nextZygoteStart_ = now + kZygoteRetry;
      log_.LogError(std::string("Starting tarvoreport.exe zygote failed: ") + e.what());
    }
  }
  return zygote_.get();
}

// Tries a fork from the zygote first, then a direct start; after a failure the slot is erased, so
// workers_ keeps no empty entry.
void TWarmWorkers::StartLocked(int slot) {
  const std::string stamp = WorkerSettingsStamp(folder_, program_);
  if (TZygote* zygote = ZygoteLocked(stamp)) {
    try {
      workers_[slot] = std::make_unique<TWarmWorker>(*zygote, slot, idle_);
      Wake();
      return;
    } catch (const std::exception& e) {
      workers_.erase(slot);
      log_.LogInfo("Starting waiting tarvoreport.exe without a zygote: poolIndex=" + std::to_string(slot) + ": " +
                   e.what());
    }
  } else {
    log_.LogInfo("Starting waiting tarvoreport.exe without a zygote: poolIndex=" + std::to_string(slot));
  }
  try {
    workers_[slot] = std::make_unique<TWarmWorker>(program_, slot, idle_, stamp);
    Wake();
  } catch (const std::exception& e) {
    workers_.erase(slot);
    // The slot's next job starts its worker the usual way.
    log_.LogError("Starting waiting tarvoreport.exe failed: poolIndex=" + std::to_string(slot) + ": " + e.what());
  }
}

// The worker is removed under the lock, but the checks run outside it because the stamp reads
// files; a rejected worker is destroyed on return and is thereby dismissed and waited for.
std::unique_ptr<TWarmWorker> TWarmWorkers::Take(int slot, std::string& why) {
  std::unique_ptr<TWarmWorker> w;
  std::string program, folder;
  {
    std::lock_guard g(guard_);
    auto it = workers_.find(slot);
    if (it != workers_.end()) {
      w = std::move(it->second);
      workers_.erase(it);
    }
    program = program_;
    folder = folder_;
    // The watch thread must drop the taken worker's descriptor.
    if (w) Wake();
  }
  if (!w) return nullptr;
  if (!Konfiguration().ReportVorstart.get()) {
    why = "REPORT-VORSTART=NEIN";
  } else if (w->NearIdleEnd(Clock::now())) {
    why = "waiting tarvoreport.exe [" + std::to_string(w->Pid()) + "] reached its idle time";
  } else if (w->Stamp() != WorkerSettingsStamp(folder, program)) {
    why = "tarvoserver.ini or tarvoreport changed since tarvoreport.exe [" + std::to_string(w->Pid()) + "] started";
  } else {
    return w;
  }
  return nullptr;  // w ends here
}

// guard_ is held for the whole fork request; an unprepared zygote yields null rather than a fork
// that would wait.
std::unique_ptr<TWarmWorker> TWarmWorkers::ForkForJob(int slot) {
  if (!Konfiguration().ReportVorstart.get()) return nullptr;
  std::lock_guard g(guard_);
  if (!started_ || slot < 0 || slot >= slots_) return nullptr;
  TZygote* zygote = ZygoteLocked(WorkerSettingsStamp(folder_, program_));
  if (!zygote || !zygote->Prepared()) return nullptr;
  try {
    return std::make_unique<TWarmWorker>(*zygote, slot, idle_);
  } catch (const std::exception&) {
    // The zygote has just ended; the watch thread logs it.
    return nullptr;
  }
}

void TWarmWorkers::Refill(int slot) {
  std::lock_guard g(guard_);
  // Turning REPORT-VORSTART off while started drops the zygote here.
  if (started_ && !Konfiguration().ReportVorstart.get() && zygote_) {
    // Switched off while running: the zygote is not needed any more.
    zygote_.reset();
    Wake();
  }
  if (!started_ || slot < 0 || slot >= slots_ || !Konfiguration().ReportVorstart.get()) return;
  auto it = workers_.find(slot);
  if (it != workers_.end() && it->second) return;
  StartLocked(slot);
}

void TWarmWorkers::SetIdle(std::chrono::seconds idle) {
  std::lock_guard g(guard_);
  // Zero or negative idle becomes 1 s.
  idle_ = idle.count() > 0 ? idle : std::chrono::seconds(1);
}

int TWarmWorkers::Pid(int slot) const {
  std::lock_guard g(guard_);
  auto it = workers_.find(slot);
  return it != workers_.end() && it->second ? it->second->Pid() : 0;
}

int TWarmWorkers::ZygotePid() const {
  std::lock_guard g(guard_);
  return zygote_ ? zygote_->Pid() : 0;
}

void TWarmWorkers::Wake() {
  // Under guard_, or from Stop, which alone ends the pair.
  if (wake_) ChannelSend(wake_->ParentEnd(), "\n", Clock::now());
}

void TWarmWorkers::Watch() {
  ChannelLineReader woken(wake_->ChildEnd());
  for (;;) {
    std::vector<int> fds{wake_->ChildEnd()};
    bool blind = false;  // something to watch without a descriptor
    {
      std::lock_guard g(guard_);
      if (stopping_) return;
      for (const auto& [slot, w] : workers_) {
        // Forked workers and ended ones have no descriptor here; the zygote reaps forked workers.
        if (!w || w->Forked() || !w->Running()) continue;
        if (w->ReapHandle() > 0)
          fds.push_back(w->ReapHandle());
        else
          blind = true;
      }
      if (zygote_) {
        if (zygote_->Handle() > 0)
          fds.push_back(zygote_->Handle());
        else
          blind = true;
      }
    }
    // A process with no descriptor to wait on can only be noticed by polling, hence 1 s instead of
    // 60 s.
    WaitReadable(fds, Clock::now() + (blind ? std::chrono::seconds(1) : std::chrono::seconds(60)));
    // Drains every wake byte so the next wait blocks again.
    for (std::string line; woken.Read(Clock::now(), line) == ChannelLineReader::Result::Line;) {
    }
    std::lock_guard g(guard_);
    if (stopping_) return;
    for (const auto& [slot, w] : workers_)
      if (w) w->ReapIfEnded();
    if (zygote_ && zygote_->Ended()) {
      ZygoteEndedLocked();
      // A new one at once (or after kZygoteRetry), so that the next
      // waiting workers are forked again; the workers it had not forked
      // yet are started anew, the usual way while there is none.
      if (started_ && Konfiguration().ReportVorstart.get()) {
        ZygoteLocked(WorkerSettingsStamp(folder_, program_));
        for (int slot = 0; slot < slots_; ++slot) {
          auto it = workers_.find(slot);
          // Only forked workers whose PID line never came count as lost; each is dropped and
          // started anew, from the new zygote when one could start.
          if (it != workers_.end() && it->second && it->second->Lost()) {
            it->second.reset();
            StartLocked(slot);
          }
        }
      }
    }
  }
}

}  // namespace tarvo::server
