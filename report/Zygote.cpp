#include "report/Zygote.h"

#include <unistd.h>

#include <charconv>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/PlatformProcess.h"

namespace tarvo::report {

namespace {

using Clock = std::chrono::steady_clock;

// "FORK <slot> <seconds>"; false for anything else.
bool ParseFork(const std::string& line, ZygoteChild& child) {
  std::istringstream in(line);
  std::string word;
  int slot = -1;
  long long seconds = 0;
  if (!(in >> word >> slot >> seconds) || word != "FORK" || slot < 0 || seconds <= 0 || seconds > 86400) return false;
  child.slot = slot;
  child.idle = std::chrono::seconds(seconds);
  return true;
}

}  // namespace

std::optional<ZygoteChild> RunZygote(int control) {
  ChildExitWatch watch;
  ChannelLineReader reader(control);
  // The worker's end of each living worker's socket, for its exit line.
  std::map<int, int> workers;

  for (;;) {
    const int which = WaitReadable({control, watch.Descriptor()}, Clock::now() + std::chrono::seconds(60));
    for (const auto& [pid, status] : watch.Reap()) {
      const auto it = workers.find(pid);
      if (it == workers.end()) continue;
      ChannelSend(it->second, "EXIT " + std::to_string(status) + "\n", Clock::now() + std::chrono::milliseconds(200));
      ::close(it->second);
      workers.erase(it);
    }
    if (which != 0) continue;

    std::string line;
    const auto got = reader.Read(Clock::now(), line);
    if (got == ChannelLineReader::Result::Closed) return std::nullopt;
    if (got != ChannelLineReader::Result::Line) continue;
    const int channel = reader.TakeDescriptor();
    ZygoteChild child;
    if (channel < 0 || !ParseFork(line, child)) {
      if (channel >= 0) ::close(channel);
      continue;
    }
    int pid = -1;
    try {
      pid = ForkChild();
    } catch (const std::exception&) {
      // The server reads the end of the worker's socket and starts the
      // job's worker the usual way.
      ::close(channel);
      continue;
    }
    if (pid > 0) {
      workers[pid] = channel;
      continue;
    }

    // The forked worker: nothing of the zygote's but its preparation.
    watch.CloseInChild();
    for (const auto& [other, fd] : workers) ::close(fd);
    ::dup2(channel, control);
    ::close(channel);
    const int self = OwnProcessDescriptor();
    const std::string hello = "PID " + std::to_string(::getpid()) + "\n";
    const auto until = Clock::now() + std::chrono::seconds(2);
    const bool sent =
        self >= 0 ? ChannelSendDescriptor(control, hello, self, until) : ChannelSend(control, hello, until);
    if (self >= 0) ::close(self);
    if (!sent) _exit(0);
    return child;
  }
}

}  // namespace tarvo::report
