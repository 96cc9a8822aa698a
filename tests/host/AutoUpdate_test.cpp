// The update without a window, against the test platform over HTTPS: the
// version check and its answers, the download into the program folder, the
// installation in both modes (the setup and systemctl are small scripts
// that record their arguments), the scheduled window driven by an injected
// clock, and the button's dialogs.
#include "server/host/AutoUpdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "support/HostTestSupport.h"
#include "tools/testplatform/TestPlatform.h"

namespace tarvo::server {
namespace {

using hosttest::LogText;
using hosttest::ReadLines;
using hosttest::TempFolder;
using hosttest::WaitFor;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testplatform::Behaviour;
using testplatform::TTestPlatform;
using Button = TAutoUpdateView::Button;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log file of this test program (opened by the host tests' environment
// in ServerHost_test.cpp).
std::string LogFile() { return "/tmp/tarvo-host-tests-" + std::to_string(::getpid()) + ".log"; }

// Registered during static initialisation, so gtest sets the certificates up before any test runs;
// the fixture's constructor then hands their files to the test platform.
const auto* const kCertEnv = ::testing::AddGlobalTestEnvironment(new hosttest::PlatformCertificates);

// One call of the view's MessageDlg, kept so a test can check the text shown, the kind of dialog
// and the buttons offered.
struct Asked {
  std::string text;
  TAutoUpdateView::Kind kind;
  std::vector<Button> buttons;
};

// A window without a display: posted calls wait in a queue that WaitUntil
// runs on the test's thread, as the window's event loop would.
class FakeView : public TAutoUpdateView {
 public:
  // Counts refreshes and, once Make has set update, records the progress at each refresh; the
  // download test expects the first value to be 0 and the sequence never to fall.
  void RefreshUI() override {
    ++refreshes;
    if (update) percents.push_back(update->Fortschritt);
  }
  // Lets a test claim the window is in the middle of a refresh; false unless a test sets it.
  bool Refreshing() const override { return refreshing; }
  // Counts settings writes; a non-empty applyError makes the write throw, which the tests use to
  // show the error escapes the timer tick or the click before any request is made.
  void ApplySettings() override {
    ++applied;
    if (!applyError.empty()) throw std::runtime_error(applyError);
  }
  // Records the question, then answers from the scripted queue front to back; with the queue empty
  // it returns the last button offered.
  Button MessageDlg(const std::string& text, Kind kind, std::vector<Button> buttons) override {
    asked.push_back({text, kind, buttons});
    if (answers.empty()) return buttons.back();
    const Button b = answers.front();
    answers.pop_front();
    return b;
  }
  // Counts how often the form is shown; returns formAnswer's result, or false while none is set.
  bool ShowAutoUpdateForm() override {
    ++forms;
    return formAnswer ? formAnswer() : false;
  }
  void UntickUpdateTestBox() override { ++unticked; }
  // The open connections the update sees; OpenConnectionsPostponeTheUpdateTwice sets a count for
  // each tick.
  int Connections() const override { return connections; }
  // The queue is locked because a call may be posted from another thread while the test's thread
  // waits in WaitUntil; the notify wakes that wait.
  void Post(std::function<void()> call) override {
    {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(call));
    }
    cv.notify_all();
  }
  // Stands in for the window's event loop: runs posted calls on the test's thread until finished()
  // holds and then returns true; returns false if the duringWait hook says the program ends, or if
  // no call is posted within 60 seconds.
  bool WaitUntil(const std::function<bool()>& finished) override {
    // The hook is moved out and cleared before it runs, so a later or nested wait does not run it
    // a second time.
    if (duringWait) {
      // Runs once, as an event the loop serves while the call is out.
      auto once = std::move(duringWait);
      duringWait = nullptr;
      // Returning false here models the program ending while the call is out; the cancellation
      // test expects the download to end with "Request cancelled".
      if (!once()) return false;  // the program ends
    }
    // finished is tested before each wait, so a call that is already done returns without
    // blocking.
    while (!finished()) {
      std::function<void()> call;
      {
        std::unique_lock lock(mutex);
        // The predicate form ignores spurious wakeups; after 60 seconds without a posted call the
        // wait gives up as if the program were ending.
        if (!cv.wait_for(lock, 60s, [&] { return !posted.empty(); })) return false;
        call = std::move(posted.front());
        posted.pop_front();
      }
      // Run outside the lock, so the call may itself Post without deadlocking on the mutex.
      call();
    }
    return true;
  }

  // Set by the fixture's Make to the object under test, so RefreshUI can read its progress; null
  // before the first Make.
  TAutoUpdate* update = nullptr;
  int refreshes = 0, applied = 0, forms = 0, unticked = 0, connections = 0;
  bool refreshing = false;
  std::string applyError;
  // Scripted answers for MessageDlg, used front to back.
  std::deque<Button> answers;
  std::function<bool()> formAnswer;
  // Run at the start of the next wait; false: the program is ending.
  std::function<bool()> duringWait;
  // Every dialog asked since the last clear, in order.
  std::vector<Asked> asked;
  // Progress values seen at each refresh during a download.
  std::vector<int> percents;
  std::mutex mutex;
  std::condition_variable cv;
  // Calls posted and not yet run by WaitUntil; guarded by mutex.
  std::deque<std::function<void()>> posted;
};

// Each test gets a temporary folder as the configuration's base path, a local test platform
// reached over HTTPS, a program folder, a system directory whose systemctl is a recording script,
// and a clock read from the fixture's now.
class AutoUpdateTest : public ::testing::Test {
 protected:
  AutoUpdateTest() : platform(&hosttest::PlatformCertificates::Files()) {}

  void SetUp() override {
    auto& k = Konfiguration();
    // The base path is set before loading, so the configuration is read from and stored in the
    // temporary folder.
    k.BasisPfad = folder.Path();
    k.LoadFromFile();
    // TRACE lines are switched on because most tests check them in the log that Mark reads.
    k.TraceLog = true;
    // Stored with "http" as the configuration stores every production address.
    k.SetWebplattformURL(platform.HttpsUrl());
    ASSERT_EQ(k.FWebplattformURL.get().rfind("http://localhost:", 0), 0u);
    programFolder = folder.Path() + "programm";
    fs::create_directories(programFolder);
    fs::create_directories(folder.Path() + "sys");
    // The setup and systemctl record their arguments, one a line.
    platform.SetSetupBytes("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + folder.Path() + "setup-args'\n");
    hosttest::WriteFile(folder.Path() + "sys/systemctl",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + folder.Path() + "systemctl-args'\n");
    ::chmod((folder.Path() + "sys/systemctl").c_str(), 0755);
    options.ProgramFolder = programFolder;
    options.SystemDirectory = folder.Path() + "sys";
    options.CurrentVersion = "4.0";
    // Read timeouts of one second make the NoAnswer cases fail quickly with "Timeout".
    options.CheckReadTimeout = 1s;
    options.DownloadReadTimeout = 1s;
    // Now reads the fixture's now at each call, so a test moves the clock by assigning now before
    // a tick.
    options.Now = [this] { return now; };
    // Drops the lines logged while loading the configuration, so a test's first Mark returns only
    // its own lines.
    Mark();
  }

  // Builds a new object under test from the view and the options as they stand at the call, and
  // links the view back to it so progress can be read.
  std::unique_ptr<TAutoUpdate> Make() {
    auto u = std::make_unique<TAutoUpdate>(view, options);
    view.update = u.get();
    return u;
  }

  // The texts logged since the previous call.
  std::vector<std::string> Mark() { return log.Mark(); }

  std::string PingUrl() const { return platform.HttpsUrl() + testplatform::kPingPath; }
  std::string SetupUrl() const { return platform.HttpsUrl() + testplatform::kSetupPath; }
  // The path where a finished download is expected and from where it is started.
  std::string Setup() const { return programFolder + "/tarvoserver-setup"; }
  // Files in the program folder.
  std::vector<std::string> ProgramFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(programFolder)) names.push_back(e.path().filename().string());
    return names;
  }
  // Polls with WaitFor until the file has a line, because the recording scripts run as separate
  // processes and may write after the call has returned; on timeout it adds a failure and returns
  // what it read.
  std::vector<std::string> Recorded(const std::string& name) {
    std::vector<std::string> lines;
    EXPECT_TRUE(WaitFor([&] {
      lines = ReadLines(folder.Path() + name);
      return !lines.empty();
    })) << name
        << " was not written";
    return lines;
  }

  TempFolder folder;
  TTestPlatform platform;
  FakeView view;
  TAutoUpdateOptions options;
  std::string programFolder;
  // The clock's starting time; tests that tick assign their own time first.
  DateTime now{2026, 12, 12, 12, 0, 0, 0};
  // Reads this process's log file, whose name holds the process id.
  hosttest::LogMarks log{LogFile()};
};

TEST_F(AutoUpdateTest, VersionsAreComparedByMajorAndMinorNumber) {
  struct Case {
    const char* current;
    const char* latest;
    bool updateTest;
    // As the table shows, 1 means the latest version is newer, 0 equal and -1 older.
    int expected;  // 2: raises
    const char* line;
  };
  // Minor numbers compare as integers: "4.9" against "4.10" gives 1, since 9 < 10. With UpdateTest
  // set, equal versions count as newer (1), but "4.10" against "4.9" stays -1. A latest version
  // with no minor part ("5") or a non-number part throws.
  const Case cases[] = {
      {"4.0", "4.0", false, 0, "Latest Version = Current Version"},
      {"4.0", "4.0", true, 1, "Update-Test: Latest Version > Current Version"},
      {"4.9", "4.10", false, 1, "Latest Version > Current Version"},
      {"4.0", "5.0", false, 1, "Latest Version > Current Version"},
      {"4.0", "4.0.1", false, -1, "Latest Version < Current Version"},
      {"4.0", "3.9", false, -1, "Latest Version < Current Version"},
      {"4.0", "4.00", false, -1, "Latest Version < Current Version"},
      {"4.10", "4.9", true, -1, "Latest Version < Current Version"},
      {"4.0", "abc.1", false, 2, nullptr},
      {"4.0", "4.x", false, 2, nullptr},
      {"4.0", "5", false, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " / " + c.latest);
    options.CurrentVersion = c.current;
    // UpdateTest is global configuration, so each case sets it again rather than relying on the
    // previous one.
    Konfiguration().UpdateTest = c.updateTest;
    auto u = Make();
    // Throwing cases check no log lines; the next case's Mark also drops anything they logged.
    if (c.expected == 2) {
      EXPECT_THROW(u->CompareVersion(c.latest), std::runtime_error);
      continue;
    }
    EXPECT_EQ(u->CompareVersion(c.latest), c.expected);
    // Marking after each case keeps each case's log lines apart.
    const auto lines = Mark();
    EXPECT_THAT(lines, Contains("TRACE | Current Version: " + std::string(c.current)));
    EXPECT_THAT(lines, Contains("TRACE | " + std::string(c.line)));
  }
}

TEST_F(AutoUpdateTest, TheCheckReadsOnlyDataTarvoserverLatestVersion) {
  struct Case {
    std::string answer;
    int available;  // 1 / 0, or -1: the check fails with `failure`
    std::string failure;
  };
  // Only the path data.tarvoserver.latest_version counts: in the second answer decoys of "1.0" at
  // other depths are ignored and "4.1" is read. With a duplicate key the result is 0, so "3.0",
  // the later value, is taken; "4.1" would have given 1. The key is matched case-sensitively.
  const Case cases[] = {
      {R"({"data":{"tarvoserver":{"latest_version":"4.1"}}})", 1, ""},
      {R"({"x":[1,{"data":{"tarvoserver":{"latest_version":"1.0"}}}],"data":{"a":{},"tarvoserver":)"
       R"({"b":[{"latest_version":"1.0"}],"latest_version":"4.1"}},"y":null})",
       1, ""},
      {R"({"data":{"tarvoserver":{"latest_version":"4.1","latest_version":"3.0"}}})", 0, ""},
      {R"({"data":{"tarvoserver":{"latest_version":"4.0"}}})", 0, ""},
      {R"({"tarvoserver":{"latest_version":"9.9"}})", -1, "Latest Version Empty"},
      {R"({"data":{"latest_version":"9.9"}})", -1, "Latest Version Empty"},
      {R"({"data":{"x":{"tarvoserver":{"latest_version":"9.9"}}}})", -1, "Latest Version Empty"},
      {R"({"data":{"tarvoserver":{"latest_version":""}}})", -1, "Latest Version Empty"},
      {R"({"data":{"tarvoserver":{"Latest_Version":"9.9"}}})", -1, "Latest Version Empty"},
      {R"({"data":{"tarvoserver":{"latest_version":"abc"}}})", -1, "'abc' is not a version (major.minor)"},
      {R"({"data":{"tarvoserver":{"latest_version":"4.x"}}})", -1, "'x' is not a valid integer value"},
      {R"({"data":{"tarvoserver":{"latest_version":"5"}}})", -1, "'5' is not a version (major.minor)"},
      {R"({"data":{"tarvoserver":{"latest_version":"4.1"}})", -1, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    platform.SetPingAnswer(c.answer);
    auto u = Make();
    // A check starts by taking the old result away: a failed one leaves
    // no update on show.
    u->UpdateAvailable = c.available != 1;
    if (c.available >= 0) {
      EXPECT_NO_THROW(u->CheckForUpdate(false));
      EXPECT_EQ(u->UpdateAvailable, c.available == 1);
      const auto lines = Mark();
      EXPECT_THAT(lines, Contains("TRACE | Performing GET-Request [" + PingUrl() + "]"));
      EXPECT_THAT(lines, Contains("TRACE | Response: " + c.answer));
      EXPECT_THAT(lines, Contains("TRACE | LEAVE: CheckForUpdate"));
      continue;
    }
    // With false the failure escapes as runtime_error; with true it is swallowed. Each of the two
    // calls logs the failure once, hence the count of 2 below.
    EXPECT_THROW(u->CheckForUpdate(false), std::runtime_error);
    EXPECT_NO_THROW(u->CheckForUpdate(true));
    EXPECT_FALSE(u->UpdateAvailable);
    const auto lines = Mark();
    const std::string failed = "ERROR | Update-Check failed [" + PingUrl() + "] => [";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.rfind(failed, 0) == 0 && l.find(c.failure) != std::string::npos;
                            }),
              2);
    // A failed check never reaches the LEAVE trace.
    EXPECT_THAT(lines, Not(Contains("TRACE | LEAVE: CheckForUpdate")));
  }
  // Every call went over TLS although the address is stored with "http".
  for (const auto& r : platform.Requests()) EXPECT_TRUE(r.Tls) << r.Target;
}

TEST_F(AutoUpdateTest, APlatformThatFailsOrSitsSilentIsAFailedCheck) {
  struct Case {
    Behaviour behaviour;
    const char* failure;
  };
  // 10 << 20 is a body of 10 MiB, refused as too large; the redirect goes from https to plain http
  // on the same path and is refused; NoAnswer runs into the one-second read timeout.
  const Case cases[] = {
      {Behaviour::Error(500, "kaputt"), "HTTP/1.1 500"},
      {Behaviour::BigBody(10 << 20), "Answer too large"},
      {Behaviour::RedirectTo(platform.HttpUrl() + testplatform::kPingPath), "Refused: redirect from https"},
      {Behaviour::NoAnswer(), "Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    platform.SetBehaviour(testplatform::kPingPath, c.behaviour);
    auto u = Make();
    try {
      u->CheckForUpdate(false);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.failure));
    }
    EXPECT_FALSE(u->UpdateAvailable);
    // Lets go of any connection the platform still holds, as the NoAnswer case does, before the
    // next case.
    platform.Release();
  }
  // One request per case: the redirect names the same path on the http port, so following it would
  // have made a fifth request to this path.
  EXPECT_TRUE(platform.RequestsTo(testplatform::kPingPath).size() == 4)
      << "the http address the redirect named was never asked";
}

TEST_F(AutoUpdateTest, TheSetupArrivesWholeInTheProgramFolderAndIsStartedFromThere) {
  // The script exits before its padding, so the shell never reads the run of '#' that resize adds
  // up to 3 MiB (3 << 20); the size makes the download report progress more than once.
  std::string setup = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + folder.Path() + "setup-args'\nexit 0\n#";
  setup.resize(3 << 20, '#');
  setup += "\n";
  platform.SetSetupBytes(setup);
  // A stale file at the target must be replaced by the new download.
  hosttest::WriteFile(Setup(), "stale");
  auto u = Make();
  ASSERT_TRUE(u->DownloadUpdate());
  EXPECT_EQ(hosttest::ReadFile(Setup()), setup);
  EXPECT_THAT(ProgramFiles(), ::testing::ElementsAre("tarvoserver-setup")) << "no temporary file left";
  struct stat st {};
  ASSERT_EQ(::stat(Setup().c_str(), &st), 0);
  // The started setup needs the executable mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(u->TotalBytes, static_cast<int64_t>(setup.size()));
  EXPECT_EQ(u->Fortschritt, 100);
  ASSERT_GE(view.percents.size(), 2u);
  EXPECT_EQ(view.percents.front(), 0);
  EXPECT_TRUE(std::is_sorted(view.percents.begin(), view.percents.end()));
  const auto requests = platform.RequestsTo(testplatform::kSetupPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].Tls);

  u->InstallUpdate();
  // In desktop mode the setup is started with /SILENT and /DIR= set to the program folder.
  EXPECT_EQ(Recorded("setup-args"), (std::vector<std::string>{"/SILENT", "/DIR=" + programFolder}));
  const auto lines = Mark();
  EXPECT_THAT(lines, Contains("INFO  | Downloading Update [" + SetupUrl() + "]"));
  EXPECT_THAT(lines, Contains("INFO  | Installing Update..."));
  EXPECT_THAT(lines, Contains("INFO  | Executing in Desktop Mode [" + Setup() + "]"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("Installation failed"))));
}

TEST_F(AutoUpdateTest, AFailedDownloadLeavesNothingToStart) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* failure;
  };
  // A path under the temporary folder that is never created, used below as a program folder the
  // download cannot write to.
  const std::string elsewhere = folder.Path() + "fehlt";
  const Case cases[] = {
      {"cut in the middle",
       [&] { platform.SetBehaviour(testplatform::kSetupPath, Behaviour::CutOff(1 << 20, 300000)); },
       "Connection closed after"},
      {"404", [&] { platform.SetBehaviour(testplatform::kSetupPath, Behaviour::Error(404, "weg")); }, "HTTP/1.1 404"},
      {"redirected to http",
       [&] {
         platform.SetBehaviour(testplatform::kSetupPath,
                               Behaviour::RedirectTo(platform.HttpUrl() + testplatform::kSetupPath));
       },
       "Refused: redirect from https to \"http://"},
      {"silent platform", [&] { platform.SetBehaviour(testplatform::kSetupPath, Behaviour::NoAnswer()); }, "Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Behaviours are cleared first, so only the current case's behaviour applies to the setup
    // path.
    platform.ClearBehaviours();
    c.arrange();
    // A stale setup is written before each case; a failed download must remove it as well as its
    // own partial file.
    hosttest::WriteFile(Setup(), "stale setup of an earlier run");
    auto u = Make();
    EXPECT_FALSE(u->DownloadUpdate());
    // Releases a held connection, as left by the silent case, before the next case.
    platform.Release();
    EXPECT_TRUE(ProgramFiles().empty()) << "neither the partial nor the stale file is left";
    // After a failed download the installation refuses with "No completely downloaded setup to
    // start" and starts nothing; the check after the loop shows setup-args was never written.
    u->InstallUpdate();
    const auto lines = Mark();
    EXPECT_THAT(lines, Contains(::testing::AllOf(HasSubstr("ERROR | Download failed [" + SetupUrl() + "] => ["),
                                                 HasSubstr(c.failure))));
    EXPECT_THAT(lines,
                Contains("ERROR | Installation failed [No completely downloaded setup to start [" + Setup() + "]]"));
  }
  EXPECT_FALSE(fs::exists(folder.Path() + "setup-args"));

  // A program folder that cannot be written.
  platform.ClearBehaviours();
  options.ProgramFolder = elsewhere;
  auto u = Make();
  EXPECT_FALSE(u->DownloadUpdate());
  EXPECT_THAT(Mark(), Contains(::testing::AllOf(HasSubstr("ERROR | Download failed ["), HasSubstr("Cannot create"))));
  // Still four requests, one per case above: the unwritable folder fails before any request, and
  // no case's redirect was followed.
  EXPECT_TRUE(platform.RequestsTo(testplatform::kSetupPath).size() == 4);
}

TEST_F(AutoUpdateTest, WhileACallIsOutTheButtonAndTimerWaitAndTheEndOfTheProgramCancelsIt) {
  auto& k = Konfiguration();
  k.AutoUpdate = true;
  // Together with the fixture's clock at 12:00, this puts the timer tick during the download
  // inside the window, so it would check if nothing held it back.
  k.AutoUpdateTime = std::string("12:0");
  // A 60-second read timeout keeps the silent download out while duringWait runs, so only the
  // program ending can end it.
  options.DownloadReadTimeout = 60s;
  platform.SetLatestVersion("4.1");
  platform.SetBehaviour(testplatform::kSetupPath, Behaviour::NoAnswer());
  auto u = Make();
  int requestsDuringTheDownload = -1;
  // Runs inside the download's wait: once the platform holds the download connection, a click and
  // a timer tick arrive; neither may send a request or ask a question while the call is out.
  view.duringWait = [&] {
    EXPECT_TRUE(WaitFor([&] { return platform.HeldConnections() == 1; }));
    EXPECT_TRUE(u->Busy());
    // The window serves its events: a click and a timer tick arrive.
    const size_t before = platform.Requests().size();
    u->ButtonCheckForUpdateClick();
    u->AutoUpdateTimerTimer();
    requestsDuringTheDownload = static_cast<int>(platform.Requests().size() - before);
    return false;  // then the program ends
  };
  // False here comes from the wait reporting the end of the program, not from a timeout.
  EXPECT_FALSE(u->DownloadUpdate());
  EXPECT_EQ(requestsDuringTheDownload, 0);
  EXPECT_TRUE(view.asked.empty());
  EXPECT_FALSE(u->Busy());
  EXPECT_TRUE(ProgramFiles().empty());
  EXPECT_THAT(Mark(), Contains("ERROR | Download failed [" + SetupUrl() + "] => [Request cancelled]"));
  platform.Release();

  // Afterwards the next call goes out as usual.
  platform.ClearBehaviours();
  // The cancelled call left Busy cleared, so the next download goes out and succeeds.
  EXPECT_TRUE(u->DownloadUpdate());
}

TEST_F(AutoUpdateTest, OnlyALocalAddressInDeveloperModeIsCalledWithoutTls) {
  auto& k = Konfiguration();
  auto u = Make();
  struct Case {
    bool devMode;
    std::string dev;
    std::string expected;
  };
  const Case cases[] = {
      {false, "", "https://localhost:" + std::to_string(platform.HttpsPort())},
      {true, platform.HttpUrl(), platform.HttpUrl()},
      {true, "http://platform.example/webplattform", "https://platform.example/webplattform"},
      {true, "HTTP://platform.example", "https://platform.example"},
  };
  for (const Case& c : cases) {
    k.DevMode = c.devMode;
    k.SetDevWebplattformURL(c.dev);
    EXPECT_EQ(u->UpdateAddress(), c.expected) << c.dev;
  }
  // The local developer platform over plain http: check and download work.
  k.DevMode = true;
  // Given with a trailing slash; the last check compares the stored address with HttpUrl() without
  // it.
  k.SetDevWebplattformURL(platform.HttpUrl() + "/");
  platform.SetLatestVersion("4.1");
  u->CheckForUpdate(false);
  EXPECT_TRUE(u->UpdateAvailable);
  EXPECT_TRUE(u->DownloadUpdate());
  // Every request in this test comes from this check and download, and all went over plain http.
  for (const auto& r : platform.Requests()) EXPECT_FALSE(r.Tls);
  EXPECT_EQ(Konfiguration().FDevWebplattformURL.get(), platform.HttpUrl()) << "the stored address is kept";
}

TEST_F(AutoUpdateTest, WithoutADesktopTheSystemdUnitInstalls) {
  options.Session0 = true;
  auto& k = Konfiguration();
  struct Case {
    std::string task;
    std::string systemDirectory;
    std::string failure;  // empty: started
  };
  // The unit name must be set and look like a systemd unit: a name with a blank and a semicolon,
  // or one starting with "--", is refused. A system directory without systemctl gives "The
  // specified file was not found."
  const Case cases[] = {
      {"tarvo-update.service", folder.Path() + "sys", ""},
      {"", folder.Path() + "sys", "AUTO-UPDATE-AUFGABE in tarvoserver.ini nicht definiert."},
      {"a b; rm -rf /", folder.Path() + "sys", "AUTO-UPDATE-AUFGABE is not the name of a systemd unit"},
      {"--force", folder.Path() + "sys", "AUTO-UPDATE-AUFGABE is not the name of a systemd unit"},
      {"tarvo-update", folder.Path() + "leer", "The specified file was not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    k.AutoUpdateAufgabe = c.task;
    options.SystemDirectory = c.systemDirectory;
    auto u = Make();
    u->InstallUpdate();
    const auto lines = Mark();
    if (c.failure.empty()) {
      // systemctl in the given system directory is called as "start" followed by the unit name.
      EXPECT_EQ(Recorded("systemctl-args"), (std::vector<std::string>{"start", c.task}));
      EXPECT_THAT(lines, Contains("TRACE | System Directory [" + c.systemDirectory + "]"));
      EXPECT_THAT(lines, Contains("INFO  | Executing in Background Mode [" + c.systemDirectory + "/systemctl start " +
                                  c.task + "]"));
      EXPECT_THAT(lines, Not(Contains(HasSubstr("Installation failed"))));
      // Removed so the next case cannot read a file left by this one.
      fs::remove(folder.Path() + "systemctl-args");
    } else {
      EXPECT_THAT(lines, Contains(::testing::AllOf(HasSubstr("ERROR | Installation failed ["), HasSubstr(c.failure))));
    }
  }
  // None of the refused cases ran systemctl.
  EXPECT_FALSE(fs::exists(folder.Path() + "systemctl-args"));

  // Download and installation together: without a unit name the setup
  // still arrives, and only the installation fails.
  k.AutoUpdateAufgabe = std::string();
  options.SystemDirectory = folder.Path() + "sys";
  auto u = Make();
  u->DownloadAndInstall();
  EXPECT_TRUE(fs::exists(Setup()));
  EXPECT_THAT(Mark(),
              Contains("ERROR | Installation failed [AUTO-UPDATE-AUFGABE in tarvoserver.ini nicht definiert.]"));
  EXPECT_FALSE(fs::exists(folder.Path() + "setup-args")) << "without a desktop the setup is not started itself";
}

// An installation from the Debian package downloads the package, to the
// same place, and leaves its installation to the prepared unit.
TEST_F(AutoUpdateTest, APackagedInstallationDownloadsTheDebianPackage) {
  options.Session0 = true;
  Konfiguration().AutoUpdateAufgabe = "tarvo-update.service";
  // With a tarvo-update script in the program folder the test expects the package path to be
  // requested instead of the setup path.
  hosttest::WriteScript(programFolder + "/tarvo-update", "exit 0\n");
  // The package bytes arrive unchanged under the setup's file name.
  platform.SetSetupBytes("!<arch>\ndebian-binary");
  auto u = Make();
  u->DownloadAndInstall();
  EXPECT_EQ(platform.RequestsTo(testplatform::kPackagePath).size(), 1u);
  EXPECT_TRUE(platform.RequestsTo(testplatform::kSetupPath).empty());
  EXPECT_EQ(hosttest::ReadFile(Setup()), "!<arch>\ndebian-binary");
  EXPECT_EQ(Recorded("systemctl-args"), (std::vector<std::string>{"start", "tarvo-update.service"}));
  EXPECT_THAT(Mark(),
              Contains("INFO  | Downloading Update [" + platform.HttpsUrl() + testplatform::kPackagePath + "]"));
}

TEST_F(AutoUpdateTest, TheScheduledWindowIsTheMinuteAndTheTenAfterIt) {
  auto& k = Konfiguration();
  platform.SetLatestVersion("4.0");
  struct Case {
    const char* time;
    DateTime now;
    bool checks;
    bool staysOn;
  };
  // For "3:5" the window opens at 03:05:00 and its last checking second is 03:15:59; 03:16:00 and
  // later do not check. "23:59" checks at 23:59:30, but "23:55" does not reach 00:01. "24:00",
  // "abc", an empty text, "3" and "0:00" make no check and switch AutoUpdate off.
  const Case cases[] = {
      {"3:5", {2026, 12, 12, 3, 4, 59, 0}, false, true},  {"3:5", {2026, 12, 12, 3, 5, 0, 0}, true, true},
      {"3:5", {2026, 12, 12, 3, 15, 59, 0}, true, true},  {"3:5", {2026, 12, 12, 3, 16, 0, 0}, false, true},
      {"3:5", {2026, 12, 12, 3, 20, 0, 0}, false, true},  {"23:59", {2026, 12, 12, 23, 59, 30, 0}, true, true},
      {"23:55", {2026, 12, 12, 0, 1, 0, 0}, false, true}, {"24:00", {2026, 12, 12, 0, 0, 0, 0}, false, false},
      {"abc", {2026, 12, 12, 0, 0, 0, 0}, false, false},  {"", {2026, 12, 12, 0, 0, 0, 0}, false, false},
      {"0:00", {2026, 12, 12, 0, 0, 0, 0}, false, false}, {"3", {2026, 12, 12, 0, 0, 0, 0}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.time) + " at " + FormatDateTime("hh:nn:ss", c.now));
    k.AutoUpdate = true;
    k.AutoUpdateTime = std::string(c.time);
    now = c.now;
    // The platform keeps its requests across cases, so each case counts only the checks it added.
    const size_t before = platform.RequestsTo(testplatform::kPingPath).size();
    auto u = Make();
    u->AutoUpdateTimerTimer();
    EXPECT_EQ(platform.RequestsTo(testplatform::kPingPath).size() - before, c.checks ? 1u : 0u);
    EXPECT_EQ(k.AutoUpdate.get(), c.staysOn);
  }
}

TEST_F(AutoUpdateTest, OpenConnectionsPostponeTheUpdateTwice) {
  auto& k = Konfiguration();
  k.AutoUpdate = true;
  k.AutoUpdateTime = std::string("3:5");
  platform.SetLatestVersion("4.1");
  auto u = Make();
  // Minute and open connections per tick: at 3:05 and 3:06 two connections postpone the update; at
  // 3:07 the third attempt closes the one connection left and installs.
  const std::pair<int, int> ticks[] = {{5, 2}, {6, 2}, {7, 1}};
  for (const auto& [minute, connections] : ticks) {
    now = {2026, 12, 12, 3, minute, 0, 0};
    view.connections = connections;
    u->AutoUpdateTimerTimer();
  }
  // The attempt counter is back at 0 once the update has been installed.
  EXPECT_EQ(u->AutoUpdateVersuch, 0);
  // Each of the three ticks writes the settings once.
  EXPECT_EQ(view.applied, 3);
  EXPECT_EQ(platform.RequestsTo(testplatform::kSetupPath).size(), 1u);
  EXPECT_EQ(Recorded("setup-args"), (std::vector<std::string>{"/SILENT", "/DIR=" + programFolder}));
  const auto lines = Mark();
  EXPECT_THAT(lines, Contains("TRACE | Auto-Update#1: Found 2 open connections. Trying again in one minute."));
  EXPECT_THAT(lines, Contains("TRACE | Auto-Update#2: Found 2 open connections. Trying again in one minute."));
  EXPECT_THAT(lines, Contains("TRACE | Auto-Update#3: Closing 1 open connections."));

  // The next day, without connections: the first tick that finds the
  // update installs it.
  view.connections = 0;
  // On the next day, with no connections, the first tick in the window downloads again.
  now = {2026, 12, 13, 3, 5, 0, 0};
  u->AutoUpdateTimerTimer();
  EXPECT_EQ(platform.RequestsTo(testplatform::kSetupPath).size(), 2u);
  EXPECT_EQ(u->AutoUpdateVersuch, 0);

  // A failing settings write ends the tick before any request.
  now = {2026, 12, 14, 3, 5, 0, 0};
  view.applyError = "'x' is not a valid integer value";
  const size_t checks = platform.RequestsTo(testplatform::kPingPath).size();
  // The failing settings write throws before the tick checks, so the ping count stays the same.
  EXPECT_THROW(u->AutoUpdateTimerTimer(), std::runtime_error);
  EXPECT_EQ(platform.RequestsTo(testplatform::kPingPath).size(), checks);
}

// Each offered version is tried once a day. (This replaces an assertion
// that a second download and installation followed one minute after the
// first within the same window.)
TEST_F(AutoUpdateTest, AnOfferedVersionIsTriedOncePerDay) {
  auto& k = Konfiguration();
  k.AutoUpdate = true;
  k.AutoUpdateTime = std::string("3:5");
  // Sets the clock to 3:minute on the given day and runs one timer tick.
  auto tick = [&](TAutoUpdate& u, int day, int minute) {
    now = {2026, 12, day, 3, minute, 0, 0};
    u.AutoUpdateTimerTimer();
  };
  auto checks = [&] { return platform.RequestsTo(testplatform::kPingPath).size(); };
  auto downloads = [&] { return platform.RequestsTo(testplatform::kSetupPath).size(); };

  // A started setup ends the day's window: no further check that day, not
  // even from a server started anew (the setup restarts it).
  platform.SetLatestVersion("4.1");
  {
    auto u = Make();
    tick(*u, 12, 5);
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(Recorded("setup-args"), (std::vector<std::string>{"/SILENT", "/DIR=" + programFolder}));
    fs::remove(folder.Path() + "setup-args");
    const size_t checked = checks();
    for (int minute = 6; minute <= 15; ++minute) tick(*u, 12, minute);
    EXPECT_EQ(checks(), checked);
    // The state file records the day, the outcome and the version; this is what keeps the rest of
    // the day's window from checking.
    EXPECT_EQ(hosttest::ReadFile(programFolder + "/tarvoserver-update.state"), "2026-12-12 started 4.1\n");
  }
  {
    // A new object reads the same state file, so a server started again at 3:07 on the same day
    // does not download.
    auto restarted = Make();
    tick(*restarted, 12, 7);
    EXPECT_EQ(downloads(), 1u);
    // The next day's window tries again while the version is still offered.
    tick(*restarted, 13, 5);
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(Recorded("setup-args"), (std::vector<std::string>{"/SILENT", "/DIR=" + programFolder}));
    fs::remove(folder.Path() + "setup-args");
  }

  // A failed download is not repeated for the same version that day; the
  // window still checks, and a newer version is tried at once.
  platform.SetBehaviour(testplatform::kSetupPath, Behaviour::Error(404, "weg"));
  {
    auto u = Make();
    // The third download is attempted and answered with 404.
    tick(*u, 14, 5);
    EXPECT_EQ(downloads(), 3u);
    size_t checked = checks();
    // The next minute still checks, but the version that failed today is not downloaded again, as
    // the trace below says.
    tick(*u, 14, 6);
    EXPECT_EQ(checks(), checked + 1);
    EXPECT_EQ(downloads(), 3u);
    EXPECT_THAT(Mark(),
                Contains("TRACE | Auto-Update: version 4.1 failed today already; next try in tomorrow's window"));
    // A newer version offered in the same window is tried at once; after it fails, the state file
    // names it and the next minute makes no download.
    platform.SetLatestVersion("4.2");
    tick(*u, 14, 7);
    EXPECT_EQ(downloads(), 4u);
    tick(*u, 14, 8);
    EXPECT_EQ(downloads(), 4u);
    EXPECT_EQ(hosttest::ReadFile(programFolder + "/tarvoserver-update.state"), "2026-12-14 failed 4.2\n");
    // The next day's window tries the offered version again.
    tick(*u, 15, 5);
    EXPECT_EQ(downloads(), 5u);
  }
  EXPECT_FALSE(fs::exists(folder.Path() + "setup-args"));

  // Update-Test finds an update at every minute of the window, under the
  // same rule: the first setup ends the day.
  platform.ClearBehaviours();
  platform.SetLatestVersion("4.0");
  // UpdateTest makes an equal version count as an update, so every minute would find one; the
  // started setup still ends the day after the first.
  k.UpdateTest = true;
  {
    auto u = Make();
    tick(*u, 16, 5);
    EXPECT_EQ(downloads(), 6u);
    const size_t checked = checks();
    tick(*u, 16, 6);
    tick(*u, 16, 10);
    EXPECT_EQ(checks(), checked);
    EXPECT_EQ(downloads(), 6u);
    // Waits for the setup to write its arguments before removing the file, so a late write cannot
    // appear in a later check.
    Recorded("setup-args");
    fs::remove(folder.Path() + "setup-args");
  }
  // Reset because the configuration is shared by the tests that follow.
  k.UpdateTest = false;
}

// While a setup that was started still runs, no second one is downloaded
// or started, from the button or otherwise.
TEST_F(AutoUpdateTest, TwoSetupsNeverRunAtOnce) {
  // This setup keeps running until a file named go appears in the temporary folder.
  platform.SetSetupBytes("#!/bin/sh\nwhile [ ! -e '" + folder.Path() + "go' ]; do sleep 0.02; done\n");
  platform.SetLatestVersion("4.1");
  auto u = Make();
  ASSERT_TRUE(u->DownloadAndInstall());
  EXPECT_TRUE(u->SetupRunning());
  // While that setup runs, neither download and install nor install alone starts anything.
  EXPECT_FALSE(u->DownloadAndInstall());
  EXPECT_FALSE(u->InstallUpdate());
  // Yes is queued; with a setup still running the click ends in "a setup started earlier is still
  // running", and no second download is made.
  view.answers = {Button::Yes};
  u->ButtonCheckForUpdateClick();
  EXPECT_EQ(platform.RequestsTo(testplatform::kSetupPath).size(), 1u);
  EXPECT_THAT(Mark(), Contains("ERROR | Installation failed [a setup started earlier is still running]"));
  // Lets the waiting setup finish; once it has, a second download and installation goes through.
  hosttest::WriteFile(folder.Path() + "go", "go");
  EXPECT_TRUE(WaitFor([&] { return !u->SetupRunning(); }));
  EXPECT_TRUE(u->DownloadAndInstall());
  EXPECT_EQ(platform.RequestsTo(testplatform::kSetupPath).size(), 2u);
  EXPECT_TRUE(WaitFor([&] { return !u->SetupRunning(); }));
}

TEST_F(AutoUpdateTest, TheButtonAsksAndTells) {
  struct Case {
    const char* name;
    std::string latest;
    std::vector<Button> answers;
    std::string said;
    TAutoUpdateView::Kind kind;
    bool downloads;
  };
  // Dialog texts break lines with "\r\r" and are compared exactly; with no scripted answers
  // MessageDlg returns the last button offered.
  const Case cases[] = {
      {"update, Yes",
       "4.1",
       {Button::Yes},
       "Es ist ein Update verfügbar!\r\rAngeboten: Version 4.1 (installiert: 4.0)\r\rJetzt aktualisieren?",
       TAutoUpdateView::Kind::Information,
       true},
      {"update, Cancel",
       "4.1",
       {Button::Cancel},
       "Es ist ein Update verfügbar!\r\rAngeboten: Version 4.1 (installiert: 4.0)\r\rJetzt aktualisieren?",
       TAutoUpdateView::Kind::Information,
       false},
      {"up to date", "4.0", {}, "Das Programm ist auf dem neuesten Stand.", TAutoUpdateView::Kind::Information, false},
      {"no version",
       "",
       {},
       "Prüfung auf Update fehlgeschlagen!\r\rDie Webplattform hat keine lesbare Versionsangabe geliefert. Später "
       "erneut versuchen; besteht der Fehler, die Adresse der Webplattform prüfen (Entwicklermodus?).",
       TAutoUpdateView::Kind::Error,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform.SetLatestVersion(c.latest);
    view.asked.clear();
    view.answers.assign(c.answers.begin(), c.answers.end());
    const size_t before = platform.RequestsTo(testplatform::kSetupPath).size();
    // Removed so fs::exists shows whether this case downloaded.
    fs::remove(Setup());
    auto u = Make();
    u->ButtonCheckForUpdateClick();
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].text, c.said);
    EXPECT_EQ(view.asked[0].kind, c.kind);
    EXPECT_EQ(platform.RequestsTo(testplatform::kSetupPath).size() - before, c.downloads ? 1u : 0u);
    EXPECT_EQ(fs::exists(Setup()), c.downloads);
    if (c.downloads) {
      // The started setup has read itself once it has written this.
      EXPECT_EQ(Recorded("setup-args"), (std::vector<std::string>{"/SILENT", "/DIR=" + programFolder}));
      fs::remove(folder.Path() + "setup-args");
    }
  }
  // Only the case answered Yes started a setup, and its file was removed there.
  EXPECT_FALSE(fs::exists(folder.Path() + "setup-args")) << "only the update taken was installed";

  // Answers a person cannot act on are said in German with the next step;
  // the technical text is in the log.
  struct Failure {
    const char* name;
    testplatform::Behaviour behaviour;
    const char* said;
  };
  const Failure failures[] = {
      {"not JSON", testplatform::Behaviour::Error(200, "<html>Wartung</html>"),
       "Die Webplattform hat keine lesbare Versionsangabe geliefert."},
      {"error status", testplatform::Behaviour::Error(503, "busy"),
       "Die Webplattform hat die Anfrage mit einem Fehler beantwortet."},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    platform.SetBehaviour(testplatform::kPingPath, f.behaviour);
    view.asked.clear();
    auto u = Make();
    // Both are preset so the failed check can be seen clearing the result and resetting the
    // progress to 0.
    u->UpdateAvailable = true;  // an earlier result is not left on show
    u->Fortschritt = 100;
    u->ButtonCheckForUpdateClick();
    ASSERT_EQ(view.asked.size(), 1u);
    // Only the start of the text is compared: the German heading, followed by the sentence for
    // this failure.
    EXPECT_EQ(view.asked[0].text.rfind(std::string("Prüfung auf Update fehlgeschlagen!\r\r") + f.said, 0), 0u)
        << view.asked[0].text;
    EXPECT_FALSE(u->UpdateAvailable);
    EXPECT_EQ(u->Fortschritt, 0);
    EXPECT_FALSE(u->Checking);
  }
  platform.ClearBehaviours();

  // A settings field that is not a number: the error escapes, nothing is asked.
  view.asked.clear();
  // The click writes the settings before checking, so the write's error escapes before any dialog
  // is asked.
  view.applyError = "'x' is not a valid integer value";
  auto u = Make();
  EXPECT_THROW(u->ButtonCheckForUpdateClick(), std::runtime_error);
  EXPECT_TRUE(view.asked.empty());
}

}  // namespace
}  // namespace tarvo::server
