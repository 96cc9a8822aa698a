// tarvodienst as a process: a scratch folder with copies of tarvodienst and
// the real tarvoserver of this build, a tarvoserver.ini pointing the server
// at a free port and at the test platform, and the Watchdog's event-log
// lines read from its standard error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/PlatformProcess.h"
#include "common/testing/TestFiles.h"
#include "server/protocol/PlatformClient.h"
#include "tools/testplatform/TestPlatform.h"

namespace tarvo::watchdog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testing::FreePort;

// Polls `condition` until it holds or `limit` has passed.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child process with its standard output and error in files; ended
// (SIGTERM, then SIGKILL) and reaped by the destructor.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Child() { Stop(); }
  int Pid() const { return pid_; }
  void Signal(int s) const { ::kill(pid_, s); }
  // SIGTERM and the exit code (-1 when it had to be killed).
  int Stop() {
    if (pid_ <= 0) return code_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = 0;
    return code_;
  }

 private:
  int pid_ = 0;
  int code_ = -1;
};

class WatchdogProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarvodienst-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::copy_file(TARVO_DIENST_BINARY, folder_ / "tarvodienst");
    port_ = FreePort();
    // The servers run without a desktop and ask the test platform for the
    // public address.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("TARVO_IP_ECHO_URL", (platform_.HttpUrl() + testplatform::kIpEchoPath).c_str(), 1);
  }
  void TearDown() override {
    dienst_.reset();
    for (int pid : Servers()) ::kill(pid, SIGKILL);
    WaitUntil([&] { return Servers().empty(); }, 10s);
    fs::remove_all(folder_);
  }

  void WithServerProgram() { fs::copy_file(TARVO_SERVER_BINARY, folder_ / "tarvoserver"); }
  void WriteIni(int interval, int attempts) {
    std::ofstream(folder_ / "tarvoserver.ini", std::ios::binary)
        << "TARVO-SERVER-PORT=" << port_ << "\r\nDIENST-INTERVAL=" << interval << "\r\nDIENST-VERSUCHE=" << attempts
        << "\r\nWEBPLATTFORM-URL=" << platform_.HttpUrl() << "\r\nDATENBANKPFAD=\r\n";
  }
  void StartDienst(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {(folder_ / "tarvodienst").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    dienst_ = std::make_unique<Child>(argv, folder_ / "dienst.out", folder_ / "dienst.err");
  }
  std::string Log() const { return testing::ReadFile(folder_ / "dienst.err"); }
  int Count(const std::string& line) const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  bool WaitForLines(const std::string& line, int n, std::chrono::milliseconds limit = 60s) const {
    return WaitUntil([&] { return Count(line) >= n; }, limit);
  }
  // tarvoserver processes started from this test's folder.
  std::vector<int> Servers() const {
    std::vector<int> out;
    for (int pid : FindProcessesByName("tarvoserver")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe.parent_path() == folder_) out.push_back(pid);
    }
    return out;
  }
  bool PageAnswers() const {
    server::PlatformClientOptions o;
    o.ConnectTimeout = 1s;
    o.ReadTimeout = 5s;
    o.Deadline = 5s;
    server::TPlatformClient client(o);
    try {
      return client.Get("http://localhost:" + std::to_string(port_) + "/").Status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string Port() const { return std::to_string(port_); }

  testplatform::TTestPlatform platform_;
  fs::path folder_;
  int port_ = 0;
  std::unique_ptr<Child> dienst_;
};

TEST_F(WatchdogProcess, StartsTheServerAndRestartsAKilledOneOncePerOutage) {
  WithServerProgram();
  WriteIni(1, 2);
  StartDienst({"MyWatch"});
  ASSERT_TRUE(WaitUntil([&] { return PageAnswers(); }, 60s)) << Log();
  const std::vector<int> first = Servers();
  ASSERT_EQ(first.size(), 1u) << Log();
  const std::string down = "TARVOserver nicht erreichbar | Port: " + Port();
  EXPECT_NE(Log().find("<6>\xC3\x9C"
                       "berwachung des TARVOservers initialisiert | Dienstname=MyWatch\n"
                       "<6>\xC3\x9C"
                       "berwachung des TARVOservers gestartet | Port: " +
                       Port() + " | Intervall: 1 | Versuche: 2\n<4>1. Versuch | " + down + "\n<3>Fehler | " + down +
                       "\n"
                       "<6>TARVOserver gestartet | " +
                       (folder_ / "tarvoserver").string() + " --AUTOSTART | Port: " + Port() + "\n"),
            std::string::npos)
      << Log();
  ASSERT_TRUE(WaitForLines("<6>TARVOserver wieder erreichbar | Port: " + Port(), 1)) << Log();

  ::kill(first[0], SIGKILL);
  ASSERT_TRUE(WaitForLines("<6>TARVOserver gestartet | ", 2)) << Log();
  ASSERT_TRUE(WaitUntil([&] { return PageAnswers(); }, 60s)) << Log();
  ASSERT_TRUE(WaitForLines("<6>TARVOserver wieder erreichbar | Port: " + Port(), 2)) << Log();
  const std::vector<int> second = Servers();
  ASSERT_EQ(second.size(), 1u) << "one new server for one outage\n" << Log();
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(Count("<6>TARVOserver gestartet | "), 2) << Log();

  EXPECT_EQ(dienst_->Stop(), 0);
  EXPECT_NE(Log().find("<6>\xC3\x9C"
                       "berwachung des TARVOservers beendet | Port: " +
                       Port() + "\n"),
            std::string::npos);
  // The started server outlives the Watchdog: it is not its child's child
  // that dies with it.
  EXPECT_EQ(Servers(), second);
}

// A server of the installation that hangs (SIGSTOP: it keeps the port, the
// check times out) is ended at the threshold with its pid named, and
// exactly one new server answers; no idle server stays behind.
TEST_F(WatchdogProcess, AHungServerIsEndedAndReplacedByExactlyOne) {
  WithServerProgram();
  WriteIni(1, 2);
  StartDienst();
  ASSERT_TRUE(WaitUntil([&] { return PageAnswers(); }, 60s)) << Log();
  ASSERT_TRUE(WaitForLines("<6>TARVOserver wieder erreichbar | Port: " + Port(), 1)) << Log();
  const std::vector<int> first = Servers();
  ASSERT_EQ(first.size(), 1u);
  ::kill(first[0], SIGSTOP);

  ASSERT_TRUE(WaitForLines("<3>TARVOserver antwortet nicht und wird beendet | PID: " + std::to_string(first[0]) +
                               " | Port: " + Port() + "\n",
                           1, 120s))
      << Log();
  ASSERT_TRUE(WaitForLines("<6>TARVOserver wieder erreichbar | Port: " + Port(), 2, 120s)) << Log();
  EXPECT_TRUE(PageAnswers());
  EXPECT_FALSE(ProcessAlive(first[0]));
  // Some more checks pass: still exactly the one new server.
  const int checksBefore = Count("TARVOserver");
  std::this_thread::sleep_for(3s);
  const std::vector<int> second = Servers();
  ASSERT_EQ(second.size(), 1u) << Log();
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(Count("<6>TARVOserver gestartet | "), 2) << Log();
  EXPECT_EQ(Count("TARVOserver"), checksBefore) << Log();
  EXPECT_EQ(Count("konnte nicht"), 0) << Log();
}

// Programs named tarvoserver of another installation (a copy of the real
// server idling in another folder, and nine stand-ins) neither count
// against the limit nor are touched: this Watchdog starts its own server.
// Pause and continue reach the running service as signals.
TEST_F(WatchdogProcess, TheLimitCountsOnlyTheOwnInstallationAndOthersAreLeftAlone) {
  WithServerProgram();
  WriteIni(1, 1);
  const fs::path others = folder_ / "andere";
  fs::create_directories(others / "a");
  fs::copy_file(TARVO_SERVER_BINARY, others / "tarvoserver");
  fs::copy_file("/bin/sleep", others / "a" / "TarvoServer");
  std::vector<std::unique_ptr<Child>> fakes;
  // Without --AUTOSTART the other installation's server idles without a
  // listener, as a hung one would look from outside.
  fakes.push_back(
      std::make_unique<Child>(std::vector<std::string>{(others / "tarvoserver").string()}, "/dev/null", "/dev/null"));
  for (int i = 0; i < 9; ++i)
    fakes.push_back(std::make_unique<Child>(std::vector<std::string>{(others / "a" / "TarvoServer").string(), "300"},
                                            "/dev/null", "/dev/null"));
  ASSERT_TRUE(WaitUntil([] { return FindProcessesByName("tarvoserver").size() >= 10; }, 10s));

  StartDienst();
  ASSERT_TRUE(WaitUntil([&] { return PageAnswers(); }, 60s)) << Log();
  EXPECT_EQ(Servers().size(), 1u);
  EXPECT_EQ(Count("Maximale Anzahl"), 0) << Log();
  EXPECT_EQ(Count("antwortet nicht"), 0) << Log();
  for (const auto& fake : fakes) EXPECT_TRUE(ProcessAlive(fake->Pid()));

  dienst_->Signal(SIGUSR1);
  ASSERT_TRUE(
      WaitForLines("<6>\xC3\x9C"
                   "berwachung des TARVOservers pausiert | Port: " +
                       Port(),
                   1))
      << Log();
  dienst_->Signal(SIGUSR2);
  ASSERT_TRUE(
      WaitForLines("<6>\xC3\x9C"
                   "berwachung des TARVOservers fortgesetzt | Port: " +
                       Port() + " | Intervall: 1 | Versuche: 1",
                   1))
      << Log();
}

TEST_F(WatchdogProcess, AMissingServerProgramIsReportedAtEveryAttempt) {
  WriteIni(1, 1);
  StartDienst();
  const std::string line = "<3>TARVOserver konnte nicht gestartet werden | " + (folder_ / "tarvoserver").string() +
                           " --AUTOSTART | The specified file was not found.\n";
  ASSERT_TRUE(WaitForLines(line, 2)) << Log();
}

TEST_F(WatchdogProcess, WithoutConfigurationTheDefaultsApply) {
  StartDienst({"/silent"});
  ASSERT_TRUE(
      WaitForLines("<6>\xC3\x9C"
                   "berwachung des TARVOservers gestartet | Port: 50600 | Intervall: 20 | "
                   "Versuche: 3\n",
                   1))
      << Log();
  EXPECT_NE(Log().find("Dienstname=TARVOserverDienst\n"), std::string::npos);
  EXPECT_EQ(dienst_->Stop(), 0);
}

// INSTALL and UNINSTALL against a unit folder and a systemctl of the
// test's own that fails on request.
class WatchdogInstall : public WatchdogProcess {
 protected:
  void SetUp() override {
    WatchdogProcess::SetUp();
    units_ = folder_ / "units";
    fs::create_directories(units_);
    calls_ = folder_ / "calls.txt";
    const fs::path tool = folder_ / "systemctl";
    // Fails the call whose arguments are in the file "fail".
    std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << calls_.string() << "'\n"
                        << "[ \"$*\" = \"$(cat '" << (folder_ / "fail").string() << "' 2>/dev/null)\" ] && exit 1\n"
                        << "exit 0\n";
    fs::permissions(tool, fs::perms::owner_all);
    ::setenv("TARVO_SYSTEMD_UNIT_DIR", units_.c_str(), 1);
    ::setenv("TARVO_SYSTEMCTL", tool.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TARVO_SYSTEMD_UNIT_DIR");
    ::unsetenv("TARVO_SYSTEMCTL");
    WatchdogProcess::TearDown();
  }
  // Runs tarvodienst with `args`; its output and "rc=N".
  std::string Run(const std::string& args) const {
    return testing::Shell("'" + (folder_ / "tarvodienst").string() + "' " + args + " 2>&1; echo \"rc=$?\"");
  }
  void FailOn(const std::string& call) const { std::ofstream(folder_ / "fail") << call << "\n"; }
  std::string Calls() const { return testing::ReadFile(calls_); }

  fs::path units_, calls_;
};

TEST_F(WatchdogInstall, InstallEnablesAndStartsUninstallStopsAndRemovesAndFailuresAreReported) {
  const std::string program = (folder_ / "tarvodienst").string();
  std::string owner = testing::Shell("id -un");
  owner.pop_back();  // the line break
  EXPECT_EQ(Run("MyWatch -INSTALL"),
            "Service MyWatch installed and started successfully (user " + owner + ").\nrc=0\n");
  const std::string unit = testing::ReadFile(units_ / "MyWatch.service");
  EXPECT_NE(unit.find("ExecStart=\"" + program + "\" MyWatch\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("SyslogIdentifier=MyWatch\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ReadWritePaths=\"" + folder_.string() + "\"\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("User="), ::geteuid() == 0 ? std::string::npos : unit.find("User=" + owner + "\n")) << unit;
  EXPECT_EQ(Calls(), "daemon-reload\nenable --now MyWatch.service\n");

  EXPECT_EQ(Run("MyWatch /uninstall /Silent"), "rc=0\n");
  EXPECT_FALSE(fs::exists(units_ / "MyWatch.service"));
  EXPECT_EQ(Calls(), "daemon-reload\nenable --now MyWatch.service\ndisable --now MyWatch.service\ndaemon-reload\n");

  // A failed enable or start takes the unit away again and fails.
  fs::remove(calls_);
  FailOn("enable --now TARVOserverDienst.service");
  const std::string failed = Run("/install");
  EXPECT_NE(failed.find("Service TARVOserverDienst could not be installed: systemctl enable --now "
                        "TARVOserverDienst.service failed (1)"),
            std::string::npos)
      << failed;
  EXPECT_EQ(failed.substr(failed.rfind("rc=")), "rc=1\n");
  EXPECT_FALSE(fs::exists(units_ / "TARVOserverDienst.service"));
  EXPECT_EQ(Calls(),
            "daemon-reload\nenable --now TARVOserverDienst.service\ndisable TARVOserverDienst.service\n"
            "daemon-reload\n");

  // A unit that cannot be stopped and disabled stays and the removal fails.
  FailOn("");
  ASSERT_EQ(Run("MyWatch -INSTALL -SILENT"), "rc=0\n");
  FailOn("disable --now MyWatch.service");
  const std::string kept = Run("MyWatch -UNINSTALL");
  EXPECT_NE(kept.find("Service MyWatch could not be removed"), std::string::npos) << kept;
  EXPECT_EQ(kept.substr(kept.rfind("rc=")), "rc=1\n");
  EXPECT_TRUE(fs::exists(units_ / "MyWatch.service"));

  // A name that is no file name is refused before anything is written.
  EXPECT_EQ(Run("'../etc/x' -install"), "Invalid service name \"../etc/x\"\nrc=1\n");
  EXPECT_FALSE(fs::exists(folder_ / "etc"));
}

// The written unit as systemd reads it: verify finds nothing to complain
// about, and the offline security analysis rates its exposure at most 2.5.
// Run as root, the program folder is given to another account first, whom
// the unit must then name.
TEST_F(WatchdogInstall, TheWrittenUnitPassesSystemdAnalyze) {
  if (testing::Shell("command -v systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  std::string user;
  if (::geteuid() == 0 && !testing::Shell("getent passwd daemon").empty()) {
    ASSERT_EQ(::chown(folder_.c_str(), 1, static_cast<gid_t>(-1)), 0);
    user = "daemon";
  }
  ASSERT_EQ(Run("TARVOserverM1 -INSTALL -SILENT"), "rc=0\n");
  const fs::path unit = units_ / "TARVOserverM1.service";
  const std::string text = testing::ReadFile(unit);
  if (!user.empty()) {
    EXPECT_NE(text.find("User=" + user + "\n"), std::string::npos) << text;
  }

  const std::string verify = testing::Shell("cd '" + units_.string() + "' && systemd-analyze verify ./" +
                                            unit.filename().string() + " 2>&1; echo \"rc=$?\"");
  EXPECT_EQ(verify, "rc=0\n") << text;

  const std::string security =
      testing::Shell("cd '" + units_.string() + "' && systemd-analyze security --offline=true ./" +
                     unit.filename().string() + " 2>&1; echo \"rc=$?\"");
  const std::string marker = "Overall exposure level for " + unit.filename().string() + ": ";
  const auto at = security.find(marker);
  ASSERT_NE(at, std::string::npos) << security;
  const double exposure = std::stod(security.substr(at + marker.size()));
  EXPECT_LE(exposure, 2.5) << security;
  EXPECT_NE(security.find("rc=0\n"), std::string::npos) << security;
}

}  // namespace
}  // namespace tarvo::watchdog
