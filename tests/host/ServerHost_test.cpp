// The host logic with the real HTTP listener over loopback: start and stop,
// the settings taken over into tarvoserver.ini, the start-up sequence and
// its log lines, session-0 mode and the refresh hand-off.
#include "server/host/ServerHost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "support/HostTestSupport.h"

namespace tarvo::server {
namespace {

using hosttest::LogText;
using hosttest::ReadLines;
using hosttest::ScopedEnv;
using hosttest::TempFolder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// One log file for the whole test program; each test reads the lines that
// appeared between two markers of its own.
std::string& LogFile() {
  // The function-local static is built on the first call and then shared, so LoggerEnvironment and
  // every LogMarks agree on one file; the process id keeps two test programs running at once from
  // writing into the same log.
  static std::string path = "/tmp/tarvo-host-tests-" + std::to_string(::getpid()) + ".log";
  return path;
}

// As a global environment its SetUp runs once before the first test and its TearDown once after
// the last, so the logger stays open across all tests and their Mark calls.
class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { TDXLogger::Initialize(LogFile()); }
  void TearDown() override {
    // The logger is finalized before its file is unlinked, so the path is no longer in use by the
    // logger when it disappears.
    TDXLogger::Finalize();
    ::unlink(LogFile().c_str());
  }
};
// Registration happens during static initialization, before any test starts; googletest takes
// ownership of the environment, and the pointer is kept only so the call can stand at namespace
// scope.
const auto* const kLoggerEnv = ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// Stands in for the window: ReadSettingsFields hands out whatever a test put into fields, and
// every call from the host back into the view is recorded in the public members below for the
// assertions.
class FakeView : public HostView {
 public:
  // A fixed handle lets the start-up log line "Hauptfenster: HWND [4711]" be compared word for
  // word.
  std::uintptr_t WindowHandle() const override { return 4711; }
  HostSettingsFields ReadSettingsFields() const override { return fields; }
  // Storing the shown fields makes them what the next ReadSettingsFields returns; shown counts the
  // calls, and the start-up test expects exactly one.
  void ShowSettingsFields(const HostSettingsFields& f) override {
    fields = f;
    ++shown;
  }
  void RefreshUI() override { ++refreshes; }
  void ShowError(const std::string& message) override { errors.push_back(message); }
  void FocusField(SettingsField field) override { focused = field; }

  HostSettingsFields fields;
  // Optional, so "nothing focused" differs from every field; the bad-field loop resets it before
  // each case.
  std::optional<SettingsField> focused;
  int shown = 0;
  int refreshes = 0;
  std::vector<std::string> errors;
};

// Records the order in which the spooler and event listener hooks run.
class RecordingHost : public ServerHost {
 public:
  using ServerHost::ServerHost;
  // Each hook notes whether the HTTP listener was already up when it ran, which is how the order
  // tests tell that the spooler starts before the listener and the event listener after it.
  void StartSpooler() override { calls.push_back(Active() ? "StartSpooler(listening)" : "StartSpooler"); }
  void StopSpooler() override { calls.push_back(Active() ? "StopSpooler(listening)" : "StopSpooler"); }
  void StartEventListener() override {
    calls.push_back(Active() ? "StartEventListener(listening)" : "StartEventListener");
  }
  void StopEventListener() override {
    calls.push_back(Active() ? "StopEventListener(listening)" : "StopEventListener");
  }
  std::vector<std::string> calls;
};

class ServerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Konfiguration() returns one object shared by every test, so each SetUp points it at the
    // test's own empty folder and reloads before changing anything.
    auto& k = Konfiguration();
    k.BasisPfad = folder.Path();
    k.LoadFromFile();
    k.TraceLog = true;  // the markers below need a switch on
    port = hosttest::FreePort();
    // The key is padded with spaces so the trimming can be checked, and its 10 characters trigger
    // the short-key warning; LogLevelIndex 3 matches TRACELOG, the switch turned on above.
    view.fields = {std::to_string(port), " schluessel ", "30", "5", "3", "3", "localhost/3050:/tmp/x.fdb", 3};
    // Drops the lines SetUp itself logged, so a test's first Mark returns only what the test
    // caused.
    Mark();
  }

  // The texts logged since the previous call.
  std::vector<std::string> Mark() { return log_.Mark(); }

  // Returns the text after "KEY=" on the first line of tarvoserver.ini that starts with it, e.g.
  // "TRACELOG=JA" gives "JA"; the "=" keeps "TRACELOG" from matching a longer key, and "<missing>"
  // tells tests that nothing was written.
  std::string IniValue(const std::string& key) {
    for (const auto& l : ReadLines(folder.Path() + "tarvoserver.ini"))
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "<missing>";
  }

  TempFolder folder;
  int port = 0;
  FakeView view;
  ServerContext context;

 private:
  // Private, so tests reach the log only through Mark and every read moves the marker forward.
  hosttest::LogMarks log_{LogFile()};
};

TEST_F(ServerHostTest, StartServesOverLoopbackAndStopClosesThePort) {
  ServerHost host(context, view);
  EXPECT_EQ(host.StateText(), "ANGEHALTEN");

  host.StartServer();
  EXPECT_TRUE(host.Active());
  EXPECT_EQ(host.StateText(), "GESTARTET");
  // Any status above zero shows an HTTP answer came back; which status does not matter here.
  EXPECT_GT(hosttest::HttpGetStatus(port), 0);
  EXPECT_EQ(Konfiguration().TarvoServerPort.get(), std::to_string(port));
  EXPECT_EQ(Konfiguration().Sicherheitsschluessel.get(), "schluessel");  // trimmed

  host.StopServer();
  EXPECT_FALSE(host.Active());
  EXPECT_EQ(host.StateText(), "ANGEHALTEN");
  EXPECT_FALSE(hosttest::PortAnswers(port));
  // A key of 10 characters and plain HTTP on every interface are warned of.
  EXPECT_THAT(Mark(),
              ElementsAre("INFO  | Starting Server...", "INFO  | Listening on Port " + std::to_string(port),
                          ::testing::StartsWith("ERROR | Warning: the security key (SICHERHEITSSCHLUESSEL) has 10 "),
                          ::testing::StartsWith("ERROR | Warning: the listener speaks plain HTTP on every interface"),
                          "INFO  | Stopping Server...", "INFO  | Server Stopped"));
  // One refresh for the start and one for the stop.
  EXPECT_EQ(view.refreshes, 2);

  // Stopped means startable again on the same port.
  host.StartServer();
  // A second start on the same port succeeds, so stopping released the socket.
  EXPECT_TRUE(hosttest::PortAnswers(port));
}

TEST_F(ServerHostTest, SecondStartReturnsWithoutLoggingOrTouchingTheSettings) {
  ServerHost host(context, view);
  host.StartServer();
  // Discards the first start's lines, so the empty list below covers only the second call.
  Mark();
  view.fields.Datenbankpfad = "changed";
  host.StartServer();
  EXPECT_TRUE(host.Active());
  EXPECT_THAT(Mark(), ElementsAre());
  // The path is still SetUp's value, so the changed field was never read on the second start.
  EXPECT_EQ(Konfiguration().Datenbankpfad.get(), "localhost/3050:/tmp/x.fdb");
}

// A refused field: the listener stays stopped, nothing of the fields is
// taken (not even the port, which the Watchdog reads from the file), the
// log has the technical text and the window a German sentence naming the
// field, which is focused.
TEST_F(ServerHostTest, BadFieldsLeaveTheListenerStoppedAndNeverReachTheFile) {
  // The member pointer picks which field gets the bad value, so one loop covers port, report,
  // warn-level and path fields alike.
  struct Case {
    const char* what;
    std::string HostSettingsFields::*field;
    const char* value;
    const char* message;  // logged
    SettingsField named;
    const char* shown;
  };
  const Case cases[] = {
      {"port not a number", &HostSettingsFields::Port, "50x1", "'50x1' is not a valid integer value",
       SettingsField::Port,
       "Im Feld „TARVOserver-Port“ ist „50x1“ keine Portnummer. Bitte eine Zahl von 1 bis 65535 eintragen, zum "
       "Beispiel 50600."},
      {"port empty", &HostSettingsFields::Port, "  ", "'' is not a valid integer value", SettingsField::Port,
       "Im Feld „TARVOserver-Port“ steht kein Port. Bitte eine Zahl von 1 bis 65535 eintragen, zum Beispiel 50600."},
      {"port beyond 16 bits", &HostSettingsFields::Port, "70000", "'70000' is not a valid port number",
       SettingsField::Port,
       "Der Port 70000 ist ungültig. Bitte im Feld „TARVOserver-Port“ eine Zahl von 1 bis 65535 eintragen, zum "
       "Beispiel 50600."},
      {"port zero", &HostSettingsFields::Port, "0", "'0' is not a valid port number", SettingsField::Port,
       "Der Port 0 ist ungültig. Bitte im Feld „TARVOserver-Port“ eine Zahl von 1 bis 65535 eintragen, zum "
       "Beispiel 50600."},
      {"report pool", &HostSettingsFields::ReportPool, "5x", "'5x' is not a valid integer value",
       SettingsField::ReportPool,
       "Im Feld „Report-Prozesse (max.)“ ist „5x“ keine ganze Zahl. Bitte eine ganze Zahl eintragen, zum Beispiel "
       "30."},
      {"warn level", &HostSettingsFields::WarnLevel, "", "'' is not a valid integer value", SettingsField::WarnLevel,
       "Im Feld „Warn-Level (sek.)“ steht keine Zahl. Bitte eine ganze Zahl eintragen, zum Beispiel 30."},
      // A line break would end the line in tarvoserver.ini and start a key.
      {"path with a line break", &HostSettingsFields::Datenbankpfad, "x.fdb\r\nDEV-MODE=JA",
       "Datenbankpfad contains a control character", SettingsField::Datenbankpfad,
       "Das Feld „Datenbankpfad“ enthält ein Steuerzeichen (zum Beispiel einen Zeilenumbruch). Bitte den Eintrag "
       "neu eingeben."},
  };
  // Kept to prove that even a valid port in the same fields is not taken when another field is
  // refused.
  const std::string portBefore = Konfiguration().TarvoServerPort.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerHost host(context, view);
    // Reset each round because the cleanup below sets a port case's field to "7".
    view.fields.Port = std::to_string(port);
    view.fields.*c.field = c.value;
    view.errors.clear();
    view.focused.reset();
    Mark();
    try {
      host.StartServer();
      ADD_FAILURE() << "no error";
    } catch (const ESettingsField& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.Field(), c.named);
      // The German sentence and the focus come from ReportError; what() carries only the technical
      // text checked above.
      host.ReportError(e);
    }
    EXPECT_FALSE(host.Active());
    EXPECT_EQ(host.StateText(), "ANGEHALTEN");
    EXPECT_EQ(view.errors, std::vector<std::string>{c.shown});
    EXPECT_EQ(view.focused, std::optional<SettingsField>(c.named));
    // No "Listening" line: validation fails before the listener opens.
    EXPECT_THAT(Mark(), ElementsAre("INFO  | Starting Server...", std::string("ERROR | Error: ") + c.message));
    EXPECT_EQ(Konfiguration().TarvoServerPort.get(), portBefore);
    EXPECT_EQ(IniValue("TARVO-SERVER-PORT"), "<missing>");
    // Puts back a value that passes ("7" parses as an integer and is a valid port), so the next
    // case fails only on its own field.
    view.fields.*c.field = c.field == &HostSettingsFields::Datenbankpfad ? "localhost/3050:/tmp/x.fdb" : "7";
  }
  EXPECT_FALSE(hosttest::PortAnswers(port));
}

TEST_F(ServerHostTest, NonIntegerReportFieldTakesNothingAndSavesNothing) {
  ServerHost host(context, view);
  const std::string portBefore = Konfiguration().TarvoServerPort.get();
  view.fields.ReportTimeout = "dreißig";
  view.fields.Datenbankpfad = "not/taken";
  // ApplySettings is called directly; the unparsable ReportTimeout makes it throw before the port,
  // the path or the file are touched.
  EXPECT_THROW(host.ApplySettings(), EConvertError);
  EXPECT_EQ(Konfiguration().TarvoServerPort.get(), portBefore);  // checked before anything is taken
  EXPECT_NE(Konfiguration().Datenbankpfad.get(), "not/taken");
  EXPECT_EQ(IniValue("TARVO-SERVER-PORT"), "<missing>");  // nothing written
}

// PortOccupant holds the port, so binding fails; StartServer logs only its first line and hands
// the socket error out as the exception.
TEST_F(ServerHostTest, UsedPortFailsTheStartWithTheSocketError) {
  hosttest::PortOccupant occupant(port);
  ServerHost host(context, view);
  try {
    host.StartServer();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STRNE(e.what(), "");
  }
  EXPECT_FALSE(host.Active());
  EXPECT_EQ(host.StateText(), "ANGEHALTEN");
  const auto lines = Mark();
  EXPECT_THAT(lines, ElementsAre("INFO  | Starting Server..."));
}

TEST_F(ServerHostTest, LogLevelBoxSetsExactlyOneSwitch) {
  const char* keys[] = {"ERRORLOG", "INFOLOG", "TRACELOG", "DEBUGLOG"};
  // Index 0 turns every switch to NEIN, since index == k + 1 never holds; index n sets only keys[n
  // - 1], e.g. 3 gives TRACELOG=JA, and reading the configuration back yields the same index.
  for (int index = 0; index <= 4; ++index) {
    SCOPED_TRACE(kLogLevelItems[index]);
    ServerHost host(context, view);
    view.fields.LogLevelIndex = index;
    host.ApplySettings();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(IniValue(keys[k]), index == k + 1 ? "JA" : "NEIN") << keys[k];
    EXPECT_EQ(ServerHost::LogLevelIndexFromConfiguration(), index);
  }
}

TEST_F(ServerHostTest, LogLevelBoxShowsTheHighestSwitch) {
  auto& k = Konfiguration();
  k.ErrorLog = true;
  // Switched off because SetUp turned TRACELOG on, which would otherwise win.
  k.TraceLog = false;
  EXPECT_EQ(ServerHost::LogLevelIndexFromConfiguration(), 1);
  k.DebugLog = true;  // DEBUG together with ERROR shows DEBUG
  EXPECT_EQ(ServerHost::LogLevelIndexFromConfiguration(), 4);
  k.DebugLog = false;
  k.InfoLog = true;
  EXPECT_EQ(ServerHost::LogLevelIndexFromConfiguration(), 2);
}

TEST_F(ServerHostTest, ButtonsRunSpoolerListenerAndEventListenerInOrder) {
  RecordingHost host(context, view);
  host.ButtonStartClick();
  // Start runs spooler, listener, event listener in that order; stop runs the reverse, with the
  // event listener stopped while the listener is still up.
  EXPECT_THAT(host.calls, ElementsAre("StartSpooler", "StartEventListener(listening)"));
  host.calls.clear();
  host.ButtonStopClick();
  EXPECT_THAT(host.calls, ElementsAre("StopEventListener(listening)", "StopSpooler"));

  // A failing listener start comes after the spooler start and before the
  // event listener.
  host.calls.clear();
  view.fields.Port = "kein Port";
  // The bad port surfaces as EConvertError after the spooler has started; the spooler is not
  // stopped again and the event listener never starts.
  EXPECT_THROW(host.ButtonStartClick(), EConvertError);
  EXPECT_THAT(host.calls, ElementsAre("StartSpooler"));
  EXPECT_FALSE(host.Active());
}

TEST_F(ServerHostTest, PrepareEndSavesTheFieldsAndStopsTheSpoolerEvenAfterABadField) {
  RecordingHost host(context, view);
  host.PrepareEnd();
  EXPECT_EQ(IniValue("DATENBANKPFAD"), "localhost/3050:/tmp/x.fdb");
  EXPECT_THAT(host.calls, ElementsAre("StopSpooler"));

  host.calls.clear();
  view.fields.ReportJobs = "drei";
  // A field that fails to parse does not keep PrepareEnd from stopping the spooler.
  EXPECT_NO_THROW(host.PrepareEnd());
  EXPECT_THAT(host.calls, ElementsAre("StopSpooler"));
}

TEST_F(ServerHostTest, EndSessionStopsEverythingRunning) {
  RecordingHost host(context, view);
  host.ButtonStartClick();
  host.calls.clear();
  host.EndSession("SIGTERM");
  EXPECT_FALSE(host.Active());
  EXPECT_FALSE(hosttest::PortAnswers(port));
  // Same order as the stop button: event listener while listening, then the listener, then the
  // spooler.
  EXPECT_THAT(host.calls, ElementsAre("StopEventListener(listening)", "StopSpooler"));
  EXPECT_THAT(Mark(), ::testing::Contains("INFO  | Server Stopped"));
}

// The start-up sequence with the argument lists that do and do not start.
TEST_F(ServerHostTest, FormCreateLogsTheStartUpAndStartsOnlyForAutostart) {
  struct Case {
    std::vector<std::string> args;
    bool starts;
  };
  // Only an exact "--autostart", in any letter case and anywhere in the list, starts the server;
  // "=1", a missing dash pair or a slash do not.
  const Case cases[] = {
      {{}, false},
      {{"--autostart"}, true},
      {{"--AUTOSTART"}, true},
      {{"-x", "--AutoStart"}, true},
      {{"--autostart=1", "autostart", "/AUTOSTART"}, false},
  };
  // Without DISPLAY and WAYLAND_DISPLAY there is no graphical session, which the start-up log
  // reports as session ID [0].
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                        "TARVO-SERVER-PORT=" + std::to_string(port) +
                            "\r\nSICHERHEITSSCHLUESSEL=k\r\nREPORT-POOL=4\r\nTRACELOG=JA\r\n");
    // A fresh view per case, so shown counts from zero and the fields come only from what
    // FormCreate loaded.
    FakeView v;
    RecordingHost host(context, v);
    host.FormCreate(folder.Path(), c.args);

    EXPECT_EQ(v.shown, 1);
    EXPECT_EQ(v.fields.Port, std::to_string(port));
    EXPECT_EQ(v.fields.ReportPool, "4");
    // ReportTimeout is not in the file yet shows 30.
    EXPECT_EQ(v.fields.ReportTimeout, "30");
    EXPECT_EQ(v.fields.LogLevelIndex, 3);
    EXPECT_TRUE(v.errors.empty());
    EXPECT_EQ(host.Active(), c.starts);
    EXPECT_EQ(hosttest::PortAnswers(port), c.starts);

    std::vector<std::string> expected = {"INFO  | Starting Application...", "INFO  | Windows Session ID [0]",
                                         "INFO  | Hauptfenster: HWND [4711]", "INFO  | CM_REFRESH_UI: MSG [32769]",
                                         "INFO  | Ready"};
    if (c.starts) {
      expected.push_back("INFO  | Starting Server...");
      expected.push_back("INFO  | Listening on Port " + std::to_string(port));
      // The key "k" has 1 character, under the 20 the warning asks for.
      expected.push_back(
          "ERROR | Warning: the security key (SICHERHEITSSCHLUESSEL) has 1 characters, fewer than 20; use a long "
          "random key (README, \"Security\")");
      expected.push_back(
          "ERROR | Warning: the listener speaks plain HTTP on every interface, not only on loopback; requests and "
          "answers cross the network protected by the envelope alone. Set HTTPS-ZERTIFIKAT and HTTPS-SCHLUESSEL or "
          "put a TLS reverse proxy in front (README, \"Security\")");
      EXPECT_THAT(host.calls, ElementsAre("StartSpooler", "StartEventListener(listening)"));
    } else {
      EXPECT_THAT(host.calls, ElementsAre());
    }
    EXPECT_THAT(Mark(), ElementsAreArray(expected));
  }
}

// A used port: with a desktop start-up continues and the window shows the
// error; unattended (no desktop) the session ends and the program is to
// exit with kExitListenerFailed.
TEST_F(ServerHostTest, AutostartOnAUsedPortReportsAndEndsOnlyUnattended) {
  hosttest::PortOccupant occupant(port);
  hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                      "TARVO-SERVER-PORT=" + std::to_string(port) + "\r\nTRACELOG=JA\r\n");
  // Once with a desktop display and once with none, both against the held port.
  for (const char* display : {":77", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(display ? display : "no display");
    ScopedEnv d("DISPLAY", display);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    FakeView v;
    RecordingHost host(context, v);
    Mark();
    host.FormCreate(folder.Path(), {"--autostart"});
    EXPECT_FALSE(host.Active());
    ASSERT_EQ(v.errors.size(), 1u);
    const auto lines = Mark();
    EXPECT_THAT(lines, ::testing::Contains("INFO  | Ready"));
    // The window says what it means; the log keeps the socket's words.
    EXPECT_EQ(v.errors[0], "Der Port " + std::to_string(port) +
                               " ist belegt – ein anderes Programm nutzt ihn. Anderen Port wählen oder das Programm "
                               "beenden.");
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("Address already in use")));
    // With a desktop only the spooler was started and the error is the last line; unattended, the
    // event listener and spooler are stopped while not listening and an exit code is set.
    if (display) {
      EXPECT_THAT(host.calls, ElementsAre("StartSpooler"));
      EXPECT_THAT(lines.back(), ::testing::StartsWith("ERROR | Error: "));
      EXPECT_FALSE(host.UnattendedExitCode());
    } else {
      EXPECT_THAT(host.calls, ElementsAre("StartSpooler", "StopEventListener", "StopSpooler"));
      EXPECT_THAT(lines, ::testing::Contains("ERROR | Unattended start failed: no listener on port " +
                                             std::to_string(port) + "; the program ends with exit code 2"));
      EXPECT_EQ(host.UnattendedExitCode(), std::optional<int>(kExitListenerFailed));
    }
  }
}

// The listener counts connections and asks for refreshes only when a
// graphical session can show them.
TEST_F(ServerHostTest, SessionIdAndRefreshPostingFollowTheGraphicalSession) {
  // Atomic because the refresh hook may run on the listener's side while the test reads the count.
  std::atomic<int> posted{0};
  struct Case {
    const char* display;
    std::string sessionId;
    bool posts;
  };
  const Case cases[] = {
      {nullptr, "0", false},
      // Inside a PID namespace getsid() answers 0: still no session 0.
      {":77", ::getsid(0) > 0 ? std::to_string(::getsid(0)) : "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "no display");
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    hosttest::WriteFile(folder.Path() + "tarvoserver.ini",
                        "TARVO-SERVER-PORT=" + std::to_string(port) + "\r\nTRACELOG=JA\r\n");
    posted = 0;
    // A fresh context per case, so Session0 and the refresh hook start clean.
    ServerContext ctx;
    ctx.PostRefreshUI = [&] { ++posted; };
    ServerHost host(ctx, view);
    host.FormCreate(folder.Path(), {"--autostart"});
    EXPECT_EQ(host.SessionId(), c.sessionId);
    EXPECT_EQ(ctx.Session0, c.sessionId == "0");
    ASSERT_TRUE(host.Active());

    {
      hosttest::HeldConnection connection(port);
      // Counting happens in the listener, so the test polls until the held connection shows up
      // and, after the block closes it, until it is gone.
      EXPECT_TRUE(hosttest::WaitFor([&] { return host.Connections() == 1; }));
    }
    EXPECT_TRUE(hosttest::WaitFor([&] { return host.Connections() == 0; }));
    if (c.posts)
      EXPECT_GE(posted.load(), 2);
    else
      EXPECT_EQ(posted.load(), 0);
  }
}

TEST_F(ServerHostTest, RefreshMessageIsLoggedAndRefreshes) {
  ServerHost host(context, view);
  const int before = view.refreshes;
  host.HandleRefreshMessage();
  EXPECT_EQ(view.refreshes, before + 1);
  // The TRACE line appears because SetUp turned TraceLog on.
  EXPECT_THAT(Mark(), ElementsAre("TRACE | Handle Message CM_REFRESH_UI [32769]"));
}

TEST(StrToIntTest, AcceptsOnlyWholeIntegers) {
  EXPECT_EQ(StrToInt("42"), 42);
  EXPECT_EQ(StrToInt(" -7 "), -7);
  // The largest 32-bit int passes with a sign and surrounding spaces; one above it, "2147483648",
  // is refused like exponents, hex and trailing letters.
  EXPECT_EQ(StrToInt("+2147483647"), 2147483647);
  for (const char* bad : {"", "-", "4 2", "1e3", "0x10", "2147483648", "12a"})
    EXPECT_THROW(StrToInt(bad), EConvertError) << bad;
}

}  // namespace
}  // namespace tarvo::server
