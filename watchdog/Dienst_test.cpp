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

// The service object with scripted checks, a process count and a start
// that succeeds or fails; every entry of the event log kept as "<N>text".
class DienstRules : public ::testing::Test {
 protected:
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
    h.CountServers = [this] {
      if (countFails_) throw std::runtime_error("no /proc");
      return servers_;
    };
    h.Start = [this](const std::string& path, const std::vector<std::string>& a) {
      starts_.push_back(path + " " + a.at(0));
      return std::make_pair(startCode_, startCode_ > 32 ? 4242 : 0);
    };
    h.Alive = [this](int) { return startedAlive_; };
    h.Log = [this](Priority p, const std::string& text) {
      log_.push_back("<" + std::to_string(static_cast<int>(p)) + ">" + text);
    };
    h.Now = [this] { return now_; };
    return std::make_unique<TTARVOserverDienst>((folder_ / "tarvodienst").string(), args, h);
  }

  // Runs one check with the given answer and returns the entries it wrote.
  std::vector<std::string> Tick(TTARVOserverDienst& d, bool answer) {
    answer_ = answer;
    const size_t before = log_.size();
    d.GuardTimerTimer();
    now_ += std::chrono::seconds(20);  // past the start grace
    return {log_.begin() + static_cast<long>(before), log_.end()};
  }

  fs::path folder_;
  bool answer_ = false;
  int servers_ = 0;
  bool countFails_ = false;
  unsigned startCode_ = 42;
  bool startedAlive_ = false;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> checkedPorts_, starts_, log_;
};

TEST_F(DienstRules, CountsFailuresWarnsThenStartsAtEveryFurtherFailure) {
  auto d = Make();
  d->ServiceStart();
  const std::string down = "TARVOserver nicht erreichbar | Port: 50777";
  const std::string started =
      "<6>TARVOserver gestartet | " + (folder_ / "tarvoserver").string() + " --AUTOSTART | Port: 50777";
  struct Step {
    bool answer;
    std::vector<std::string> lines;
    int errorCount;
  };
  const Step steps[] = {
      {false, {"<4>1. Versuch | " + down}, 1},
      {false, {"<4>2. Versuch | " + down}, 2},
      {false, {"<3>Fehler | " + down, started}, 3},
      {false, {started}, 4},
      {false, {started}, 4},  // never above attempts + 1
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
  EXPECT_EQ(starts_.size(), 3u);
  EXPECT_EQ(checkedPorts_.front(), "50777");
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

TEST_F(DienstRules, ProcessLimitBlocksTheStartAndIsReportedOnlyAtTheThreshold) {
  servers_ = 10;
  auto d = Make();
  d->ServiceStart();
  Tick(*d, false);
  Tick(*d, false);
  EXPECT_EQ(Tick(*d, false), (std::vector<std::string>{"<3>Fehler | TARVOserver nicht erreichbar | Port: 50777",
                                                       "<3>Maximale Anzahl an TARVOserver-Prozessen bereits "
                                                       "gestartet: 10"}));
  EXPECT_TRUE(Tick(*d, false).empty());
  servers_ = 9;
  EXPECT_EQ(Tick(*d, false).size(), 1u);
  EXPECT_EQ(starts_.size(), 1u);

  countFails_ = true;
  EXPECT_EQ(Tick(*d, false),
            (std::vector<std::string>{"<3>Ermittlung der laufenden TARVOserver-Prozesse fehlgeschlagen | no /proc"}));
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

TEST_F(DienstRules, AServerStillComingUpIsNotStartedTwice) {
  WriteIni(1, 1);
  startedAlive_ = true;
  auto d = Make();
  d->ServiceStart();
  answer_ = false;
  d->GuardTimerTimer();  // starts
  now_ += std::chrono::seconds(1);
  d->GuardTimerTimer();  // the started one is alive and young: no second start
  EXPECT_EQ(starts_.size(), 1u);
  now_ += kStartGrace;
  d->GuardTimerTimer();  // grace over
  EXPECT_EQ(starts_.size(), 2u);
  startedAlive_ = false;
  now_ += std::chrono::seconds(1);
  d->GuardTimerTimer();  // the last one died: start again at once
  EXPECT_EQ(starts_.size(), 3u);
}

// Pause keeps the counter; continue caps it at attempts - 1, so that a
// service paused at or past the threshold reports and starts again at the
// next failure. Attempts 3.
TEST_F(DienstRules, PauseKeepsTheCounterAndContinueCapsIt) {
  const std::string down = "TARVOserver nicht erreichbar | Port: 50777";
  const std::string started =
      "<6>TARVOserver gestartet | " + (folder_ / "tarvoserver").string() + " --AUTOSTART | Port: 50777";
  const std::vector<std::string> threshold = {"<3>Fehler | " + down, started};
  const struct {
    int failures;  // before the pause
    int afterContinue;
    std::vector<std::string> nextFailure;
  } cases[] = {
      {0, 0, {"<4>1. Versuch | " + down}},
      {1, 1, {"<4>2. Versuch | " + down}},
      {2, 2, threshold},
      {3, 2, threshold},  // exactly at the threshold
      {4, 2, threshold},
  };
  for (const auto& c : cases) {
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
    EXPECT_EQ(d->ErrorCount(), c.afterContinue) << "paused at " << c.failures;
    EXPECT_EQ(log_.back(),
              "<6>\xC3\x9C"
              "berwachung des TARVOservers fortgesetzt | Port: 50777 | Intervall: 20 | Versuche: 3");
    EXPECT_EQ(Tick(*d, false), c.nextFailure) << "paused at " << c.failures;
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

TEST(DienstUnitFile, RunsTheProgramWithItsNameAndLeavesStartedServersAlone) {
  const std::string text = UnitFileText("/opt/tarvo bridge/tarvodienst", "TARVOserverM1");
  for (const char* line :
       {"ExecStart=\"/opt/tarvo bridge/tarvodienst\" TARVOserverM1\n", "SyslogIdentifier=TARVOserverM1\n",
        "Restart=on-failure\n", "KillMode=process\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace tarvo::watchdog
