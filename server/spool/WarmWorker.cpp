#include "server/spool/WarmWorker.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/Konfiguration.h"

namespace tarvo::server {

namespace {

using Clock = std::chrono::steady_clock;

// A worker whose idle time ends within this margin is not handed a job:
// it could end by itself between the word and its confirmation.
constexpr auto kIdleMargin = std::chrono::seconds(3);
// How long a handed worker may take to confirm, and a dismissed one to end.
constexpr auto kConfirmBound = std::chrono::seconds(2);
constexpr auto kEndBound = std::chrono::milliseconds(300);

std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
         std::to_string(st.st_size);
}

}  // namespace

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

TWarmWorker::~TWarmWorker() {
  if (!handed_ && process_->Running()) End(Clock::now() + kEndBound);
}

bool TWarmWorker::NearIdleEnd(Clock::time_point now) const { return now + kIdleMargin >= idleEnd_; }

void TWarmWorker::End(Clock::time_point deadline) {
  Dismiss();
  process_->Wait(deadline, {});
}

bool TWarmWorker::Hand(Clock::time_point readyDeadline, std::string& why, bool& fault) {
  fault = false;
  const std::string pid = std::to_string(Pid());
  std::string line;
  const auto ready = reader_.Read(readyDeadline, line);
  if (ready == ChannelLineReader::Result::TimedOut) {
    why = "waiting tarvoreport.exe [" + pid + "] not ready in time";
  } else if (ready == ChannelLineReader::Result::Closed) {
    process_->Wait(Clock::now() + kEndBound, {});
    why = "waiting tarvoreport.exe [" + pid + "] ended (ExitCode=" + std::to_string(process_->ExitCode()) + ")";
  } else if (line.rfind("FAIL", 0) == 0) {
    fault = true;
    why = "tarvoreport.exe [" + pid + "] could not get ready:" + line.substr(4);
  } else if (line != "READY") {
    why = "waiting tarvoreport.exe [" + pid + "] answered unexpectedly";
  } else if (!ChannelSend(channel_.ParentEnd(), "GO\n", Clock::now() + kConfirmBound) ||
             reader_.Read(Clock::now() + kConfirmBound, line) != ChannelLineReader::Result::Line || line != "OK") {
    why = "waiting tarvoreport.exe [" + pid + "] did not take the job";
  } else {
    handed_ = true;
    return true;
  }
  End(Clock::now() + kEndBound);
  return false;
}

// ---- the slots' workers -------------------------------------------------------

void TWarmWorkers::Start(const std::string& program, int slots) {
  std::lock_guard g(guard_);
  started_ = true;
  program_ = program;
  folder_ = program.substr(0, program.rfind('/') + 1);
  slots_ = slots;
  if (!Konfiguration().ReportVorstart.get()) return;
  for (int i = 0; i < slots; ++i)
    if (!workers_[i]) StartLocked(i);
}

void TWarmWorkers::Stop() {
  std::map<int, std::unique_ptr<TWarmWorker>> ending;
  {
    std::lock_guard g(guard_);
    started_ = false;
    ending.swap(workers_);
  }
  // All are told first, so that they end side by side.
  for (auto& [slot, w] : ending)
    if (w) w->Dismiss();
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (auto& [slot, w] : ending)
    if (w) w->End(deadline);
}

void TWarmWorkers::StartLocked(int slot) {
  try {
    workers_[slot] = std::make_unique<TWarmWorker>(program_, slot, idle_, WorkerSettingsStamp(folder_, program_));
  } catch (const std::exception& e) {
    workers_.erase(slot);
    // The slot's next job starts its worker the usual way.
    log_.LogError("Starting waiting tarvoreport.exe failed: poolIndex=" + std::to_string(slot) + ": " + e.what());
  }
}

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

void TWarmWorkers::Refill(int slot) {
  std::lock_guard g(guard_);
  if (!started_ || slot < 0 || slot >= slots_ || !Konfiguration().ReportVorstart.get()) return;
  auto it = workers_.find(slot);
  if (it != workers_.end() && it->second) return;
  StartLocked(slot);
}

void TWarmWorkers::SetIdle(std::chrono::seconds idle) {
  std::lock_guard g(guard_);
  idle_ = idle.count() > 0 ? idle : std::chrono::seconds(1);
}

int TWarmWorkers::Pid(int slot) const {
  std::lock_guard g(guard_);
  auto it = workers_.find(slot);
  return it != workers_.end() && it->second ? it->second->Pid() : 0;
}

}  // namespace tarvo::server
