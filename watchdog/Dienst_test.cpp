#include "watchdog/Dienst.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Konfiguration.h"

namespace tarvo::watchdog {
namespace {

namespace fs = std::filesystem;

// The service object with scripted checks, servers of its installation
// that live on a scripted clock, a port that may be taken and a start that
// succeeds or fails; every entry of the event log kept as "<N>text".
class DienstRules : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  struct Server {
    int pid;
    Clock::time_point started;
  };

  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarvodienst-rules-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    WriteIni(3, 20);
  }
  void TearDown() override { fs::remove_all(folder_); }

  void WriteIni(int attempts, int interval, const std::string& port = "50777") {
    std::ofstream(folder_ / "tarvoserver.ini") << "TARVO-SERVER-PORT=" << port << "\r\nDIENST-INTERVAL=" << interval
                                               << "\r\nDIENST-VERSUCHE=" << attempts << "\r\n";
  }

  std::unique_ptr<TTARVOserverDienst> Make(std::vector<std::string> args = {}) {
    TTARVOserverDienst::Hooks h;
    h.Check = [this](const std::string& port) {
      checkedPorts_.push_back(port);
      return answer_;
    };
    h.FindServers = [this] {
      if (scanFails_) throw std::runtime_error("no /proc");
      std::vector<RunningProcess> out;
      for (const Server& s : servers_)
        out.push_back({s.pid, std::chrono::duration_cast<std::chrono::milliseconds>(now_ - s.started)});
      return out;
    };
    h.EndServer = [this](int pid, std::string& error) {
      ended_.push_back(pid);
      if (endFails_) {
        error = "Operation not permitted";
        return false;
      }
      std::erase_if(servers_, [pid](const Server& s) { return s.pid == pid; });
      return true;
    };
    h.PortHeld = [this](const std::string& port) {
      heldPorts_.push_back(port);
      return portHeld_;
    };
    h.Start = [this](const std::string& path, const std::vector<std::string>& a) {
      starts_.push_back(path + " " + a.at(0));
      if (startCode_ <= 32) return std::make_pair(startCode_, 0);
      servers_.push_back({++lastPid_, now_});
      return std::make_pair(startCode_, lastPid_);
    };
    h.Log = [this](Priority p, const std::string& text) {
      log_.push_back("<" + std::to_string(static_cast<int>(p)) + ">" + text);
    };
    h.Now = [this] { return now_; };
    return std::make_unique<TTARVOserverDienst>((folder_ / "tarvodienst").string(), args, h);
  }

  // Runs one check with the given answer, then lets `later` pass; returns
  // the entries the check wrote.
  std::vector<std::string> Tick(TTARVOserverDienst& d, bool answer,
                                std::chrono::seconds later = std::chrono::seconds(20)) {
    answer_ = answer;
    const size_t before = log_.size();
    d.GuardTimerTimer();
    now_ += later;
    return {log_.begin() + static_cast<long>(before), log_.end()};
  }
  std::string Started() const {
    return "<6>TARVOserver gestartet | " + (folder_ / "tarvoserver").string() + " --AUTOSTART | Port: 50777";
  }
  static std::string Ended(int pid) {
    return "<3>TARVOserver antwortet nicht und wird beendet | PID: " + std::to_string(pid) + " | Port: 50777";
  }

  fs::path folder_;
  bool answer_ = false;
  std::vector<Server> servers_;
  int lastPid_ = 1000;
  bool scanFails_ = false;
  bool endFails_ = false;
  bool portHeld_ = false;
  unsigned startCode_ = 42;
  Clock::time_point now_{std::chrono::hours(1)};
  std::vector<int> ended_;
  std::vector<std::string> checkedPorts_, heldPorts_, starts_, log_;
};

// With attempts 3 and a check every 20 s: warnings, the threshold error
// and a start; the started server is left alone for its start grace even
// though it does not answer, then ended and replaced by exactly one.
TEST_F(DienstRules, CountsFailuresStartsOnceAndReplacesAServerThatNeverCameUp) {
  auto d = Make();
  d->ServiceStart();
  const std::string down = "TARVOserver nicht erreichbar | Port: 50777";
  struct Step {
    bool answer;
    std::vector<std::string> lines;
    int errorCount;
  };
  const Step steps[] = {
      {false, {"<4>1. Versuch | " + down}, 1},
      {false, {"<4>2. Versuch | " + down}, 2},
      {false, {"<3>Fehler | " + down, Started()}, 3},  // 1001 starts
      {false, {}, 4},                                  // 20 s old, coming up
      {false, {}, 4},                                  // 40 s: never above attempts + 1
      {false, {Ended(1001), Started()}, 4},            // 60 s: grace over; 1002 starts
      {true, {"<6>TARVOserver wieder erreichbar | Port: 50777"}, 0},
      {true, {}, 0},
      {false, {"<4>1. Versuch | " + down}, 1},
  };
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(Tick(*d, s.answer), s.lines) << "step " << i;
    EXPECT_EQ(d->ErrorCount(), s.errorCount) << "step " << i;
    ++i;
  }
  EXPECT_EQ(starts_.size(), 2u);
  EXPECT_EQ(ended_, std::vector<int>{1001});
  ASSERT_EQ(servers_.size(), 1u);
  EXPECT_EQ(servers_[0].pid, 1002);
  EXPECT_EQ(checkedPorts_.front(), "50777");
}

// A server that has answered since it started is not coming up: once it
// stops answering it is ended at the threshold, however young, and every
// server of the installation goes before the new one starts.
TEST_F(DienstRules, AServerThatAnsweredAndHangsIsEndedBeforeTheNewStart) {
  WriteIni(2, 2);
  servers_ = {{7, now_ - std::chrono::seconds(3)}, {8, now_ - std::chrono::hours(2)}};
  auto d = Make();
  d->ServiceStart();
  EXPECT_TRUE(Tick(*d, true, std::chrono::seconds(2)).empty());
  EXPECT_EQ(Tick(*d, false, std::chrono::seconds(2)).size(), 1u);
  EXPECT_EQ(Tick(*d, false, std::chrono::seconds(2)),
            (std::vector<std::string>{"<3>Fehler | TARVOserver nicht erreichbar | Port: 50777", Ended(7), Ended(8),
                                      Started()}));
  EXPECT_EQ(ended_, (std::vector<int>{7, 8}));
  EXPECT_EQ(heldPorts_, std::vector<std::string>{"50777"});
  // The new one is within its grace and has not answered: left alone.
  EXPECT_TRUE(Tick(*d, false, std::chrono::seconds(2)).empty());
  EXPECT_EQ(starts_.size(), 1u);
}

// No start while the port is taken (by a program this service cannot end);
// the line once per outage; the start follows when the port is free.
TEST_F(DienstRules, NoStartWhileThePortIsTaken) {
  WriteIni(1, 2);
  portHeld_ = true;
  auto d = Make();
  d->ServiceStart();
  const std::string held = "<3>TARVOserver wird nicht gestartet | Port belegt | Port: 50777";
  EXPECT_EQ(Tick(*d, false),
            (std::vector<std::string>{"<3>Fehler | TARVOserver nicht erreichbar | Port: 50777", held}));
  EXPECT_TRUE(Tick(*d, false).empty());
  portHeld_ = false;
  EXPECT_EQ(Tick(*d, false), std::vector<std::string>{Started()});
  EXPECT_EQ(starts_.size(), 1u);
  // A new outage reports a taken port again.
  Tick(*d, true);
  servers_.clear();
  portHeld_ = true;
  EXPECT_EQ(Tick(*d, false).back(), held);
}

// The limit counts the servers of this installation that are left after
// the hung ones were asked to end; it is reported at the threshold only.
TEST_F(DienstRules, ServersThatCannotBeEndedCountAgainstTheLimit) {
  for (int pid = 1; pid <= 10; ++pid) servers_.push_back({pid, now_ - std::chrono::hours(1)});
  endFails_ = true;
  auto d = Make();
  d->ServiceStart();
  Tick(*d, false);
  Tick(*d, false);
  const auto threshold = Tick(*d, false);
  ASSERT_EQ(threshold.size(), 1u + 10u * 2u + 1u);
  EXPECT_EQ(threshold[1], Ended(1));
  EXPECT_EQ(threshold[2], "<3>TARVOserver konnte nicht beendet werden | PID: 1 | Operation not permitted");
  EXPECT_EQ(threshold.back(), "<3>Maximale Anzahl an TARVOserver-Prozessen bereits gestartet: 10");
  const auto next = Tick(*d, false);
  EXPECT_EQ(next.size(), 10u * 2u);  // no limit line after the threshold
  EXPECT_TRUE(starts_.empty());

  servers_.pop_back();
  EXPECT_EQ(Tick(*d, false).back(), Started());
  EXPECT_EQ(starts_.size(), 1u);

  scanFails_ = true;
  EXPECT_EQ(Tick(*d, false),
            (std::vector<std::string>{"<3>Ermittlung der laufenden TARVOserver-Prozesse fehlgeschlagen | no /proc"}));
  EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(DienstRules, AttemptsOneStartsAtTheFirstFailure) {
  WriteIni(1, 20);
  auto d = Make();
  d->ServiceStart();
  const auto lines = Tick(*d, false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "<3>Fehler | TARVOserver nicht erreichbar | Port: 50777");
  EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(DienstRules, FailedStartNamesTheShellText) {
  startCode_ = 2;
  WriteIni(1, 20);
  auto d = Make();
  d->ServiceStart();
  const auto lines = Tick(*d, false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "<3>TARVOserver konnte nicht gestartet werden | " + (folder_ / "tarvoserver").string() +
                          " --AUTOSTART | The specified file was not found.");
  // Nothing was started, so the next failure tries again.
  EXPECT_EQ(Tick(*d, false).size(), 1u);
  EXPECT_EQ(starts_.size(), 2u);
}

// Pause keeps the counter; continue caps it at attempts - 1, so that a
// service paused at or past the threshold reports and tries a start again
// at the next failure. Attempts 3.
TEST_F(DienstRules, PauseKeepsTheCounterAndContinueCapsIt) {
  startCode_ = 2;  // no server stays to come up
  const std::string down = "TARVOserver nicht erreichbar | Port: 50777";
  const struct {
    int failures;  // before the pause
    int afterContinue;
    std::string nextFailure;  // the first line the next failure writes
    bool startTried;
  } cases[] = {
      {0, 0, "<4>1. Versuch | " + down, false}, {1, 1, "<4>2. Versuch | " + down, false},
      {2, 2, "<3>Fehler | " + down, true},      {3, 2, "<3>Fehler | " + down, true},  // exactly at the threshold
      {4, 2, "<3>Fehler | " + down, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("paused at " + std::to_string(c.failures));
    auto d = Make();
    d->ServiceStart();
    for (int i = 0; i < c.failures; ++i) Tick(*d, false);
    ASSERT_EQ(d->ErrorCount(), c.failures);
    d->ServicePause();
    EXPECT_FALSE(d->TimerEnabled());
    EXPECT_EQ(d->ErrorCount(), c.failures);
    EXPECT_EQ(log_.back(),
              "<6>\xC3\x9C"
              "berwachung des TARVOservers pausiert | Port: 50777");
    d->ServiceContinue();
    EXPECT_TRUE(d->TimerEnabled());
    EXPECT_EQ(d->ErrorCount(), c.afterContinue);
    EXPECT_EQ(log_.back(),
              "<6>\xC3\x9C"
              "berwachung des TARVOservers fortgesetzt | Port: 50777 | Intervall: 20 | Versuche: 3");
    const size_t startsBefore = starts_.size();
    const auto lines = Tick(*d, false);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.nextFailure);
    EXPECT_EQ(starts_.size() - startsBefore, c.startTried ? 1u : 0u);
  }
}

TEST_F(DienstRules, NameConfigurationAndLifecycleLines) {
  auto named = Make({"MyWatch"});
  EXPECT_EQ(named->ServiceName(), "MyWatch");
  EXPECT_EQ(log_.back(),
            "<6>\xC3\x9C"
            "berwachung des TARVOservers initialisiert | Dienstname=MyWatch");
  EXPECT_EQ(Make({"/silent"})->ServiceName(), "TARVOserverDienst");
  EXPECT_EQ(Make({"-INSTALL", "X"})->ServiceName(), "TARVOserverDienst");

  // A missing file gives the defaults; interval 0 switches the timer on
  // with period 0, which the service loop never fires.
  fs::remove(folder_ / "tarvoserver.ini");
  named->ServiceStart();
  EXPECT_EQ(log_.back(),
            "<6>\xC3\x9C"
            "berwachung des TARVOservers gestartet | Port: 50600 | Intervall: 20 | Versuche: 3");
  EXPECT_EQ(named->TimerPeriod(), std::chrono::seconds(20));
  WriteIni(3, 0);
  named->ServiceStart();
  EXPECT_TRUE(named->TimerEnabled());
  EXPECT_EQ(named->TimerPeriod(), std::chrono::seconds(0));
  named->ServiceStop();
  EXPECT_FALSE(named->TimerEnabled());
  EXPECT_EQ(log_.back(),
            "<6>\xC3\x9C"
            "berwachung des TARVOservers beendet | Port: 50777");
}

TEST(DienstUnitFile, RunsTheProgramAsTheFolderOwnerWithOnlyItsFolderWritable) {
  struct Case {
    std::string executable, user;
    std::vector<std::string> lines, absent;
  };
  const Case cases[] = {
      {"/opt/tarvo bridge/tarvodienst",
       "tarvo",
       {"ExecStart=\"/opt/tarvo bridge/tarvodienst\" TARVOserverM1\n", "User=tarvo\n",
        "ReadWritePaths=\"/opt/tarvo bridge\"\n"},
       {}},
      // A folder of root's: no User= line, the service runs as root.
      {"/opt/tarvo/tarvodienst", "", {"ReadWritePaths=\"/opt/tarvo\"\n"}, {"User="}},
      // Quotes, backslashes and the specifier sign are escaped.
      {"/opt/a\"b\\c%d/tarvodienst",
       "1234",
       {"ExecStart=\"/opt/a\\\"b\\\\c%%d/tarvodienst\" TARVOserverM1\n", "User=1234\n",
        "ReadWritePaths=\"/opt/a\\\"b\\\\c%%d\"\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    const std::string text = UnitFileText(c.executable, "TARVOserverM1", c.user);
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
    for (const std::string& line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << text;
    for (const char* line :
         {"SyslogIdentifier=TARVOserverM1\n", "Restart=on-failure\n", "KillMode=process\n", "NoNewPrivileges=yes\n",
          "ProtectSystem=strict\n", "CapabilityBoundingSet=\n", "WantedBy=multi-user.target\n"})
      EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tarvo::watchdog
