// The Bridge server under a service manager's supervision, played by a
// datagram socket the test listens on (NOTIFY_SOCKET): the program itself,
// started without a graphical session, tells it when its listener answers,
// pings the watchdog while the listener keeps answering, stops pinging
// while every web module is held by requests that do not end, pings again
// once they are gone, and says when it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/TestDatabase.h"
#include "server/protocol/Envelope.h"
#include "server/protocol/TarvoClient.h"
#include "support/HostTestSupport.h"

extern char** environ;

namespace {

#ifdef TARVOSERVER_BIN

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarvo::hosttest::ReadFile;
using tarvo::hosttest::TempFolder;

constexpr const char* kKey = "aufsicht";

// The service manager's end of the notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next message, or nothing within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Every message that arrives within `span`.
  std::vector<std::string> Collect(std::chrono::milliseconds span) {
    std::vector<std::string> got;
    const auto end = Clock::now() + span;
    for (auto now = Clock::now(); now < end; now = Clock::now())
      if (auto m = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now))) got.push_back(*m);
    return got;
  }
  // Waits up to `timeout` for a message that starts with `prefix`; the
  // messages before it go to `before`.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout,
               std::vector<std::string>* before = nullptr) {
    const auto end = Clock::now() + timeout;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      auto m = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (!m) break;
      if (m->rfind(prefix, 0) == 0) return true;
      if (before) before->push_back(*m);
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// tarvoserver started like systemd starts it: no display, the notification
// socket and the watchdog time in its environment.
class Program : public tarvo::hosttest::StartedProgram {
 public:
  Program(const std::string& exe, const std::vector<std::string>& extraEnv, const std::string& outFile)
      : StartedProgram(exe, {"--AUTOSTART"}, outFile,
                       {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "NOTIFY_SOCKET=", "WATCHDOG_"}, extraEnv) {}
};

// A connection that sends the head of a "/v2/executestream" request and
// then nothing: the module it is given waits for the value.
class ModuleHolder {
 public:
  ModuleHolder(int port, int nr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    tarvo::server::TTarvoClient client("http://localhost", kKey);
    const std::string command = client.EncryptHeader(R"j({"sql":"INSERT INTO T_WERTE (NR, DATEN) VALUES ()j" +
                                                     std::to_string(nr) + R"j(, :BYTES)","params":{"BYTES":""}})j");
    const std::string value = tarvo::server::envelope::EncryptToBase64(kKey, "abc");
    const std::string head =
        "POST /v2/executestream HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + client.Authorization() +
        "\r\nContent-Length: " + std::to_string(value.size()) + "\r\nx-qx-command: " + command + "\r\n\r\n";
    for (size_t at = 0; at < head.size();) {
      const ssize_t n = ::send(fd_, head.data() + at, head.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      at += static_cast<size_t>(n);
    }
  }
  ~ModuleHolder() { ::close(fd_); }
  ModuleHolder(const ModuleHolder&) = delete;
  ModuleHolder& operator=(const ModuleHolder&) = delete;

 private:
  int fd_ = -1;
};

int Count(const std::vector<std::string>& messages, const std::string& text) {
  int n = 0;
  for (const auto& m : messages) n += m == text ? 1 : 0;
  return n;
}

class ServiceSupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = folder.Path() + "tarvoserver";
    std::filesystem::copy_file(TARVOSERVER_BIN, exe);
    port = tarvo::hosttest::FreePort();
    db.Execute("CREATE TABLE T_WERTE (NR INTEGER NOT NULL, DATEN BLOB SUB_TYPE 0)");
    tarvo::hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                               "TARVO-SERVER-PORT=" + std::to_string(port) + "\r\nSICHERHEITSSCHLUESSEL=" + kKey +
                                   "\r\nDATENBANKPFAD=" + db.ConnectionString() + "\r\nINFOLOG=JA\r\n");
  }
  std::string Log() { return ReadFile(folder.Path() + "tarvoserver.log"); }
  std::string Output() { return ReadFile(folder.Path() + "output.txt"); }

  TempFolder folder;
  tarvo::testing::TestDatabase db{tarvo::testing::TestDatabase::Schema::None};
  std::string exe;
  int port = 0;
};

TEST_F(ServiceSupervisionTest, WatchdogIsPingedOnlyWhileTheListenerAnswers) {
  NotifySocket manager(folder.Path() + "notify");
  // 1.5 s watchdog time: a self-check every 0.5 s.
  Program program(exe, {"NOTIFY_SOCKET=" + folder.Path() + "notify", "WATCHDOG_USEC=1500000"},
                  folder.Path() + "output.txt");

  // Ready only once the listener serves, and no ping before.
  std::vector<std::string> before;
  ASSERT_TRUE(manager.WaitFor("READY=1", 30s, &before)) << Output() << Log();
  EXPECT_TRUE(tarvo::hosttest::PortAnswers(port));
  EXPECT_EQ(Count(before, "WATCHDOG=1"), 0) << ::testing::PrintToString(before);
  EXPECT_GE(Count(manager.Collect(2s), "WATCHDOG=1"), 2);

  // Every module held by a request whose value never comes: the listener
  // accepts but serves nobody.
  std::vector<std::unique_ptr<ModuleHolder>> holders;
  for (int i = 0; i < 32; ++i) holders.push_back(std::make_unique<ModuleHolder>(port, i));
  // The sign: a request with credentials (the listener answers one without
  // them itself) finds no module.
  const std::string authorization = tarvo::server::TTarvoClient("http://localhost", kKey).Authorization();
  ASSERT_TRUE(tarvo::hosttest::WaitFor(
      [&] { return tarvo::hosttest::HttpGetStatus(port, "/v2/query", authorization) == 503; }, 20s))
      << "the modules were not all taken";
  // A check that had its module before the last holder may still ping once.
  manager.Collect(1500ms);
  const auto hung = manager.Collect(3s);
  EXPECT_EQ(Count(hung, "WATCHDOG=1"), 0) << ::testing::PrintToString(hung);
  EXPECT_NE(Log().find("Watchdog self-check failed, no ping to the service manager"), std::string::npos) << Log();

  // The held requests end (their clients go away): pings again.
  holders.clear();
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 10s));
  EXPECT_TRUE(tarvo::hosttest::WaitFor(
      [&] { return Log().find("Watchdog self-check: the listener answers again") != std::string::npos; }));

  // Told to stop: it says so and ends normally.
  ASSERT_EQ(program.Terminate(), 0);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 2s));
}

// A listener that cannot bind its port never answers: no readiness, so
// systemd fails the start instead of waiting on a server that serves nobody.
TEST_F(ServiceSupervisionTest, NoReadinessWhileTheListenerCannotStart) {
  tarvo::hosttest::PortOccupant occupant(port);
  NotifySocket manager(folder.Path() + "notify");
  Program program(exe, {"NOTIFY_SOCKET=" + folder.Path() + "notify", "WATCHDOG_USEC=1500000"},
                  folder.Path() + "output.txt");
  ASSERT_TRUE(manager.WaitFor("STATUS=Starting", 30s)) << Output();
  ASSERT_TRUE(tarvo::hosttest::WaitFor([&] { return Log().find("ERROR | Error: ") != std::string::npos; }, 30s))
      << Log();
  const auto messages = manager.Collect(2s);
  EXPECT_EQ(Count(messages, "WATCHDOG=1"), 0) << ::testing::PrintToString(messages);
  for (const auto& m : messages) EXPECT_EQ(m.rfind("READY=1", 0), std::string::npos) << m;
  // Unattended, a server without its listener ends itself with exit code 2
  // (systemd's Restart=on-failure then tries again).
  EXPECT_EQ(program.Terminate(), 2);
}

#endif  // TARVOSERVER_BIN

}  // namespace
