// Kill-to-answer time of the Watchdog: tarvodienst (interval 1 s, 2
// attempts) in a scratch folder with the real tarvoserver; each round kills
// the server with SIGKILL and measures until the restarted one answers the
// status page, and counts the servers started for that outage.
//
//   build/bench/bench_watchdog_restart [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "common/PlatformProcess.h"
#include "server/protocol/PlatformClient.h"
#include "tools/testplatform/TestPlatform.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Scratch folder with the copied binaries; Servers counts only processes whose executable lies
// here.
fs::path g_folder;

// Processes named tarvoserver from other folders are neither killed nor counted.
std::vector<int> Servers() {
  std::vector<int> out;
  for (int pid : tarvo::FindProcessesByName("tarvoserver")) {
    std::error_code ec;
    // A process that exits before its link is read gives an empty path and a set error code, and
    // is skipped.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).parent_path() == g_folder && !ec)
      out.push_back(pid);
  }
  return out;
}

// True only for status 200 within the bounds; a refused connection while the server is down throws
// and counts as no answer.
bool PageAnswers(int port) {
  tarvo::server::PlatformClientOptions o;
  o.ConnectTimeout = 1s;
  o.ReadTimeout = 5s;
  o.Deadline = 5s;
  tarvo::server::TPlatformClient c(o);
  try {
    return c.Get("http://localhost:" + std::to_string(port) + "/").Status == 200;
  } catch (...) {
    return false;
  }
}

// Polls every 10 ms. The time is checked only after f returns, so a slow f such as PageAnswers (up
// to 5 s) can overshoot the limit.
bool Wait(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!f()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 rounds, so ms stays empty and the program exits with 1.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  tarvo::testplatform::TTestPlatform platform;
  g_folder = fs::temp_directory_path() / ("tarvo-watchdog-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_folder);
  fs::copy_file(TARVO_DIENST_BINARY, g_folder / "tarvodienst");
  fs::copy_file(TARVO_SERVER_BINARY, g_folder / "tarvoserver");
  int port = 0;
  {
    // Binding port 0 makes the system pick a free loopback port; the socket is closed so the
    // server can bind that port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  std::ofstream(g_folder / "tarvoserver.ini", std::ios::binary)
      << "TARVO-SERVER-PORT=" << port
      << "\r\nDIENST-INTERVAL=1\r\nDIENST-VERSUCHE=2\r\nWEBPLATTFORM-URL=" << platform.HttpUrl()
      << "\r\nDATENBANKPFAD=\r\n";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("TARVO_IP_ECHO_URL", (platform.HttpUrl() + tarvo::testplatform::kIpEchoPath).c_str(), 1);

  // The child sends its stderr to dienst.err and runs the copied tarvodienst; it exits with 127 if
  // exec fails.
  const pid_t dienst = ::fork();
  if (dienst == 0) {
    std::freopen((g_folder / "dienst.err").c_str(), "w", stderr);
    const std::string program = (g_folder / "tarvodienst").string();
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  std::vector<double> ms;
  int maxStarted = 0;
  // No server is launched here, so the first answer comes from a server started by tarvodienst.
  if (!Wait([&] { return PageAnswers(port); }, 60s)) {
    std::fprintf(stderr, "the first server never answered\n");
  } else {
    for (int i = 0; i < rounds; ++i) {
      // Let the Watchdog see the server up (its counter back at 0).
      std::this_thread::sleep_for(1500ms);
      const std::vector<int> before = Servers();
      // t0 is taken before the kill, so the time covers detection and restart.
      const auto t0 = Clock::now();
      for (int pid : before) ::kill(pid, SIGKILL);
      // The result is ignored; the round goes on even if a server lingers.
      Wait([&] { return Servers().empty(); }, 10s);
      if (!Wait([&] { return PageAnswers(port); }, 60s)) {
        std::fprintf(stderr, "round %d: no answer within 60 s\n", i + 1);
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Servers that came up for this outage, after a further interval.
      std::this_thread::sleep_for(2500ms);
      // More than one server here means several were started for the same outage.
      maxStarted = std::max(maxStarted, static_cast<int>(Servers().size()));
      std::printf("round %d: kill-to-answer %.0f ms, servers now %zu\n", i + 1, ms.back(), Servers().size());
    }
  }
  ::kill(dienst, SIGTERM);
  ::waitpid(dienst, &status, 0);
  for (int pid : Servers()) ::kill(pid, SIGKILL);
  Wait([&] { return Servers().empty(); }, 10s);
  fs::remove_all(g_folder);
  if (ms.empty()) return 1;
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this is the upper middle: with 4 rounds it is index 2.
  std::printf("kill-to-answer: median %.0f ms, max %.0f ms over %zu rounds; most servers after an outage: %d\n",
              sorted[sorted.size() / 2], sorted.back(), sorted.size(), maxStarted);
  return 0;
}
