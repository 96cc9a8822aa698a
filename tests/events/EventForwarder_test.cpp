// Database events reach the test platform: events posted from a second
// connection through the real listener, the Mandant lookup, the guard's
// tick (driven directly), the report cache cleanup against a pending job,
// the bounded submission pool, and the platform's errors over HTTP and
// HTTPS.
#include "server/host/EventForwarder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>

#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "server/host/ServerHost.h"
#include "server/spool/Spooler.h"
#include "support/HostTestSupport.h"
#include "tools/testplatform/TestPlatform.h"

namespace tarvo::server {
namespace {

using hosttest::LogText;
using hosttest::ReadLines;
using hosttest::TempFolder;
using hosttest::WaitFor;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TestDatabase;
using testplatform::Behaviour;
using testplatform::TTestPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path holds the process id, so parallel runs of this program write separate logs; the static
// keeps one string for the whole run.
std::string& LogFile() {
  static std::string path = "/tmp/tarvo-events-tests-" + std::to_string(::getpid()) + ".log";
  return path;
}
// Opens the logger on that file once for the whole program and removes the file at the end.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { TDXLogger::Initialize(LogFile()); }
  void TearDown() override {
    TDXLogger::Finalize();
    ::unlink(LogFile().c_str());
  }
};
// Registered at static initialisation; gtest takes ownership and sets environments up in
// registration order, the logger before the certificates.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);
const auto* const kCertEnv = ::testing::AddGlobalTestEnvironment(new hosttest::PlatformCertificates);

// The GUI thread of the tests: runs posted calls in order on one thread.
class GuiLoop {
 public:
  // thread_ is the last member, so the queue, mutex and flag exist before Run starts on it.
  GuiLoop() : thread_([this] { Run(); }) {}
  // Calls still queued when stop_ is set run before Run returns, since Run leaves only on an empty
  // queue.
  ~GuiLoop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> call) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(call));
    }
    wake_.notify_all();
  }
  // Runs `call` on the loop and waits for it (bounded).
  void Call(std::function<void()> call) {
    // The promise sits in a shared_ptr because std::function needs a copyable callable and a
    // promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    Post([call = std::move(call), done] {
      call();
      done->set_value();
    });
    // Bounded at 60 s, so a stuck loop fails the test instead of hanging it.
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so a call may Post further calls without deadlock.
      call();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

class EventsTest : public ::testing::Test {
 protected:
  // Every test starts from the temporary folder's settings, with events on for CHANGELOG, the test
  // database, and the platform reached over HTTP.
  void SetUp() override {
    auto& k = Konfiguration();
    k.BasisPfad = folder.Path();
    k.LoadFromFile();
    k.TraceLog = true;
    k.Events = true;
    k.EventsNames = "CHANGELOG";
    k.Datenbankpfad = db.ConnectionString();
    k.DevMode = false;
    k.FWebplattformURL = platform.HttpUrl();
    // One FIRMENSTAMM row and the Mandant M1. The final Mark drops the log lines written so far;
    // with no forwarder yet, it does not wait.
    db.Execute("INSERT INTO FIRMENSTAMM (NR, DATAVERS) VALUES (1, 42)");
    SetMandant("M1");
    Mark();
  }
  void TearDown() override {
    // The forwarder's database objects belong to the loop's thread.
    if (forwarder) gui.Call([this] { forwarder.reset(); });
  }

  void SetMandant(const std::string& mandant) {
    // Deleting first leaves exactly one Mandant row for the forwarder's lookup to find.
    db.Execute("DELETE FROM T_KONFIGURATION");
    db.Execute("INSERT INTO T_KONFIGURATION (KATEGORIE, BEREICH, WERT) VALUES ('Webplattform', 'MANDANT', '" + mandant +
               "')");
  }

  // Hooks send GUI work to the loop, report serverActive and count UI refreshes. The forwarder is
  // built on the loop's thread, where its database objects must stay.
  TEventForwarder& Make(EventSubmitterOptions options = {}) {
    TEventForwarder::Hooks hooks;
    hooks.RunOnGuiThread = [this](std::function<void()> call) { gui.Post(std::move(call)); };
    hooks.ServerActive = [this] { return serverActive.load(); };
    hooks.RefreshUI = [this] { ++refreshes; };
    gui.Call([&] { forwarder = std::make_unique<TEventForwarder>(context, std::move(hooks), options); });
    return *forwarder;
  }
  // The call is captured by reference, which stays valid because Call waits for it.
  void OnGui(const std::function<void(TEventForwarder&)>& call) {
    gui.Call([&] { call(*forwarder); });
  }
  void Start() {
    OnGui([](TEventForwarder& f) { f.StartEventListener(); });
  }
  void Tick() {
    OnGui([](TEventForwarder& f) { f.DBGuardTimerTimer(); });
  }
  // Posts the event from the test's own attachment, not from the forwarder's.
  void Post(const std::string& name) { db.Execute("EXECUTE BLOCK AS BEGIN POST_EVENT '" + name + "'; END"); }

  // Targets of the event submissions received, after the event path.
  std::vector<std::string> Received(TTestPlatform& p) {
    // Strips the event path, so a target reads as "/M1?event=CHANGELOG&count=1".
    std::vector<std::string> out;
    for (const auto& r : p.RequestsTo(testplatform::kEventPath))
      out.push_back(r.Target.substr(std::string(testplatform::kEventPath).size()));
    return out;
  }
  // Waits for n requests, then for the forwarder's tasks to drain so that their log lines are
  // written.
  bool WaitForReceived(TTestPlatform& p, size_t n) { return p.WaitForRequests(n, 20s) && forwarderIdle(); }
  bool WaitForTarget(TTestPlatform& p, const std::string& target) {
    return WaitFor(
               [&] {
                 const auto got = Received(p);
                 return std::find(got.begin(), got.end(), target) != got.end();
               },
               20s) &&
           forwarderIdle();
  }
  bool forwarderIdle() {
    // Tasks() counts submissions still queued or running.
    return WaitFor([this] { return forwarder->Tasks() == 0; }, 30s);
  }

  // Texts logged since the previous call.
  std::vector<std::string> Mark(bool waitForSubmissions = true) {
    // Submissions log from their own threads: let them finish first.
    if (forwarder && waitForSubmissions) {
      // EXPECT rather than ASSERT, so a stuck submission is reported while the mark still
      // advances.
      EXPECT_TRUE(forwarderIdle());
    }
    // log_ hands back only the lines written since its previous mark.
    return log_.Mark();
  }
  // The logged texts without the lock lines' trace ids.
  static std::vector<std::string> WithoutIds(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
      // Keeps the first eight characters, the level with its separator as in "TRACE | ", and drops
      // everything through the first "} | "; lines without that marker stay whole.
      const auto at = t.find("} | ");
      out.push_back(at == std::string::npos ? t : t.substr(0, 8) + t.substr(at + 4));
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  TempFolder folder;
  TestDatabase db;
  TTestPlatform platform{&hosttest::PlatformCertificates::Files()};
  ServerContext context;
  // Atomic, because the ServerActive hook reads it on the loop's thread while the test writes it.
  std::atomic<bool> serverActive{true};
  // Incremented by the RefreshUI hook on the loop's thread.
  std::atomic<int> refreshes{0};
  GuiLoop gui;
  // Declared after gui, so it is destroyed before the loop's thread ends; TearDown already resets
  // it on that thread.
  std::unique_ptr<TEventForwarder> forwarder;

 private:
  hosttest::LogMarks log_{LogFile()};
};

TEST_F(EventsTest, PostedEventsReachThePlatformOverHttpAndHttps) {
  // Two names out of order; the log lists them as CHANGELOG,FHT_CHANGELOG.
  Konfiguration().EventsNames = "FHT_CHANGELOG,CHANGELOG";
  Make();
  Start();
  EXPECT_TRUE(forwarder->EventsActive());
  auto log = WithoutIds(Mark());
  EXPECT_THAT(log, ElementsAre("INFO  | Starting Event Listener...",
                               "INFO  | Listening to Database Events [CHANGELOG,FHT_CHANGELOG]"));

  Post("CHANGELOG");
  ASSERT_TRUE(WaitForReceived(platform, 1));
  // The new address is used by the next submission, which goes out over TLS.
  Konfiguration().FWebplattformURL = platform.HttpsUrl();
  // Two posts in one transaction may arrive as one alert with count 2.
  db.Execute("EXECUTE BLOCK AS BEGIN POST_EVENT 'FHT_CHANGELOG'; POST_EVENT 'FHT_CHANGELOG'; END");
  ASSERT_TRUE(WaitForReceived(platform, 2));
  // Not a registered name, so it adds no submission.
  Post("NOT_REGISTERED");

  const auto requests = platform.RequestsTo(testplatform::kEventPath);
  ASSERT_EQ(requests.size(), 2u);
  // Target shape: the event path, then the Mandant, then the event name and its count as the
  // query.
  EXPECT_EQ(requests[0].Target, std::string(testplatform::kEventPath) + "/M1?event=CHANGELOG&count=1");
  EXPECT_FALSE(requests[0].Tls);
  EXPECT_EQ(requests[1].Target, std::string(testplatform::kEventPath) + "/M1?event=FHT_CHANGELOG&count=2");
  EXPECT_TRUE(requests[1].Tls);
  EXPECT_EQ(requests[0].Method, "GET");

  log = WithoutIds(Mark());
  EXPECT_TRUE(Has(log, "TRACE | Database Event Received [name=CHANGELOG,count=1]"));
  EXPECT_TRUE(Has(log,
                  "TRACE | Loading Mandant [SELECT WERT FROM T_KONFIGURATION WHERE KATEGORIE = "
                  "'Webplattform' AND BEREICH = 'MANDANT' ROWS 1]"));
  for (const char* step : {"Enter Critical Section (Request)", "Enter Critical Section (Success)",
                           "Leave Critical Section (Request)", "Leave Critical Section (Success)"})
    EXPECT_TRUE(Has(log, std::string("TRACE | ") + step + ": Process Event")) << step;
  EXPECT_TRUE(Has(log, "TRACE | Database Event Submitted [OK] <= [" + platform.HttpsUrl() + testplatform::kEventPath +
                           "/M1?event=FHT_CHANGELOG&count=2]"));
  // Loaded once for the life of the forwarder.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& t) { return t.find("Loading Mandant") != t.npos; }), 1);
  // RefreshUI has run at least twice by now.
  EXPECT_GE(refreshes.load(), 2);

  // Stopped on the loop's thread; EventsActive is false at once.
  OnGui([](TEventForwarder& f) { f.StopEventListener(); });
  EXPECT_FALSE(forwarder->EventsActive());
  EXPECT_THAT(Mark(), ElementsAre("INFO  | Stopping Event Listener...", "INFO  | Event Listener stopped"));
}

TEST_F(EventsTest, TheMandantTravelsWithTheCharactersThePlatformReads) {
  // Blank, "&", "#", "/" and umlauts in one Mandant.
  SetMandant("Gro\xC3\x9F M&#/1");
  Make();
  Start();
  OnGui([](TEventForwarder& f) { f.ProcessEvent("a&b", 3); });
  ASSERT_TRUE(WaitForReceived(platform, 1));
  // Worked: the blank, "#" and the UTF-8 bytes of ß are percent-encoded (%20, %23, %C3%9F), while
  // "&" and "/" pass as they are, in the Mandant and in the event name "a&b" alike.
  EXPECT_THAT(Received(platform), ElementsAre("/Gro%C3%9F%20M&%23/1?event=a&b&count=3"));
}

TEST_F(EventsTest, WithoutAMandantEventsAreDroppedUntilOneExists) {
  // Without the table the Mandant lookup itself fails, and this is logged as a processing error.
  db.Execute("DROP TABLE T_KONFIGURATION");
  Make();
  Start();
  Mark();
  auto process = [&] { OnGui([](TEventForwarder& f) { f.ProcessEvent("CHANGELOG", 1); }); };
  process();
  auto log = Mark();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](auto& t) {
    return t.rfind("ERROR | Processing Database Event failed [", 0) == 0;
  })) << ::testing::PrintToString(log);

  // With the table back but empty, and then with a NULL value, both are logged as no Mandant
  // defined.
  db.Execute("CREATE TABLE T_KONFIGURATION (BEREICH VARCHAR(60), KATEGORIE VARCHAR(60), WERT VARCHAR(1000))");
  process();
  EXPECT_TRUE(Has(Mark(), "ERROR | Ignoring Database Event [Kein Mandant in T_KONFIGURATION definiert.]"));
  db.Execute("INSERT INTO T_KONFIGURATION (KATEGORIE, BEREICH, WERT) VALUES ('Webplattform', 'MANDANT', NULL)");
  process();
  EXPECT_TRUE(Has(Mark(), "ERROR | Ignoring Database Event [Kein Mandant in T_KONFIGURATION definiert.]"));

  // While no Mandant has been found the lookup is repeated for each event, so M2 is picked up
  // without a new forwarder.
  SetMandant("M2");
  process();
  ASSERT_TRUE(WaitForTarget(platform, "/M2?event=CHANGELOG&count=1"));
  EXPECT_EQ(forwarder->EventsMandant(), "M2");
  EXPECT_EQ(platform.RequestsTo(testplatform::kEventPath).size(), 1u);
  // The three events before are counted as lost, the last as delivered.
  EXPECT_EQ(forwarder->Dropped(), 3);
  EXPECT_EQ(forwarder->Delivered(), 1);
}

TEST_F(EventsTest, TheGuardPollsTheChangeLogsAndSendsTheHeartbeat) {
  struct Case {
    const char* names;
    const char* fill;  // statement that leaves an unprocessed row, or nullptr
    std::vector<std::string> sent;
  };
  // Each fill leaves one unprocessed row. A tick polls the change logs of the listed names and
  // always sends the heartbeat QX_SYSTEM_INTERRUPT. With "OTHER" the CHANGELOG row goes unsent,
  // its name not being listed.
  const Case cases[] = {
      {"CHANGELOG,FHT_CHANGELOG",
       "INSERT INTO FHT_CHANGELOG (NR) VALUES (1)",
       {"/M1?event=FHT_CHANGELOG&count=1", "/M1?event=QX_SYSTEM_INTERRUPT&count=1"}},
      // Membership ignores case; the event goes out in the poll's spelling.
      {"changelog",
       "INSERT INTO CHANGELOG (NR) VALUES (1)",
       {"/M1?event=CHANGELOG&count=1", "/M1?event=QX_SYSTEM_INTERRUPT&count=1"}},
      {"fis_einsatz_created",
       "INSERT INTO FIS_LOG (NR) VALUES (-5)",
       {"/M1?event=fis_einsatz_updated&count=1", "/M1?event=QX_SYSTEM_INTERRUPT&count=1"}},
      {"OTHER", "INSERT INTO CHANGELOG (NR) VALUES (2)", {"/M1?event=QX_SYSTEM_INTERRUPT&count=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    // Tables cleared and platform behaviours reset, so each case starts from its own fill.
    db.Execute("DELETE FROM CHANGELOG");
    db.Execute("DELETE FROM FHT_CHANGELOG");
    db.Execute("DELETE FROM FIS_LOG");
    db.Execute(c.fill);
    platform.ClearBehaviours();
    Konfiguration().EventsNames = c.names;
    Make();
    // Requests stay recorded across cases; only those after this count belong to the case.
    const size_t before = platform.RequestsTo(testplatform::kEventPath).size();
    Start();
    Mark();
    Tick();
    ASSERT_TRUE(WaitForReceived(platform, before + c.sent.size()));
    auto got = Received(platform);
    got.erase(got.begin(), got.begin() + static_cast<long>(before));
    auto sent = c.sent;
    // Sorted because the two submissions may arrive in either order.
    std::sort(got.begin(), got.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(got, sent);
    const auto log = WithoutIds(Mark());
    EXPECT_TRUE(Has(log, "TRACE | Trigger System Interrupt Event [name=QX_SYSTEM_INTERRUPT]"));
    EXPECT_TRUE(Has(log, "TRACE | Enter Critical Section (Request): QX_SYSTEM_INTERRUPT"));
    EXPECT_FALSE(Has(log, "INFO  | Event Listener Guard [Configuration Changed]"));
    // The forwarder ends on the loop's thread before the next case fills the tables.
    gui.Call([this] { forwarder.reset(); });
  }
}

TEST_F(EventsTest, TheGuardAppliesChangedSettings) {
  Make();
  Start();
  Mark();
  // Same names in another order and twice: nothing changed.
  Konfiguration().EventsNames = "CHANGELOG,CHANGELOG";
  Tick();
  EXPECT_FALSE(Has(Mark(), "INFO  | Event Listener Guard [Configuration Changed]"));

  // A real change: one tick stops the listener and starts it again with the new names.
  Konfiguration().EventsNames = "CHANGELOG,FHT_CHANGELOG";
  Tick();
  EXPECT_THAT(Mark(),
              ElementsAre("INFO  | Event Listener Guard [Configuration Changed]", "INFO  | Stopping Event Listener...",
                          "INFO  | Event Listener stopped", "INFO  | Starting Event Listener...",
                          "INFO  | Listening to Database Events [CHANGELOG,FHT_CHANGELOG]"));
  // The restarted listener hears the newly listed name.
  Post("FHT_CHANGELOG");
  ASSERT_TRUE(WaitForTarget(platform, "/M1?event=FHT_CHANGELOG&count=1"));
  // The submission can go out before the event's thread has left its
  // critical section; its last line comes before the mark.
  EXPECT_TRUE(WaitFor([&] {
    const auto lines = ReadLines(LogFile());
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return LogText(l).find("Leave Critical Section (Success): Process Event") != std::string::npos;
    });
  }));
  Mark();

  // Switched off: the listener is stopped and the events are logged as ignored.
  Konfiguration().Events = false;
  Tick();
  EXPECT_THAT(Mark(),
              ElementsAre("INFO  | Event Listener Guard [Configuration Changed]", "INFO  | Stopping Event Listener...",
                          "INFO  | Event Listener stopped", "INFO  | Ignoring Database Events"));
  Tick();  // stopped and meant to be: nothing to do
  EXPECT_THAT(Mark(), ElementsAre());

  // Wanted but without names, the listener never becomes active.
  Konfiguration().Events = true;
  Konfiguration().EventsNames = "";
  // Both ticks log the change again: the listener stays inactive while wanted, so every tick finds
  // its state differing from the settings.
  for (int i = 0; i < 2; ++i) {
    Tick();
    EXPECT_THAT(Mark(), ElementsAre("INFO  | Event Listener Guard [Configuration Changed]",
                                    "INFO  | Ignoring Database Events [EVENTS-NAMES in tarvoserver.ini nicht "
                                    "definiert.]"));
  }
  EXPECT_FALSE(forwarder->EventsActive());
}

TEST_F(EventsTest, AFailingPollIsLoggedAndEndsTheTick) {
  Konfiguration().EventsNames = "CHANGELOG,FHT_CHANGELOG";
  // Without CHANGELOG the tick's first poll fails.
  db.Execute("DROP TABLE CHANGELOG");
  Make();
  Start();
  Mark();
  Tick();  // must return: no dialog, no exception
  const auto log = WithoutIds(Mark());
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](auto& t) {
    return t.rfind("ERROR | Event Listener Guard [Polling failed] => [", 0) == 0;
  })) << ::testing::PrintToString(log);
  // The poll's critical section is left normally even though its query failed.
  EXPECT_TRUE(Has(log, "TRACE | Leave Critical Section (Success): CHANGELOG Event"));
  // The tick ended there: neither the next poll nor the heartbeat.
  EXPECT_FALSE(Has(log, "TRACE | Enter Critical Section (Request): FHT_CHANGELOG Event"));
  EXPECT_FALSE(Has(log, "TRACE | Trigger System Interrupt Event [name=QX_SYSTEM_INTERRUPT]"));
  // The event lock is free again.
  std::unique_lock lock(context.EventLock, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(EventsTest, TheGuardReconnectsALostConnectionAndEventsArriveAgain) {
  Make();
  Start();
  Mark();
  // Every attachment but the one that kills them is gone, as when the
  // database server went away and came back.
  db.Execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  // The listener's death is logged at once, not at the guard's next tick.
  std::vector<std::string> seen;
  // Each Mark returns only new lines, so they are gathered across calls until the event error
  // shows up.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (auto& t : Mark()) seen.push_back(t);
        return std::any_of(seen.begin(), seen.end(),
                           [](auto& t) { return t.rfind("ERROR | Database Event Error [code=", 0) == 0; });
      },
      30s))
      << ::testing::PrintToString(seen);
  // The tick finds the listener gone, reconnects and registers the same names again.
  Tick();
  EXPECT_THAT(Mark(), ElementsAre("INFO  | Event Listener Guard [Reconnecting Database...]",
                                  "INFO  | Event Listener Guard [Database Connected]",
                                  "INFO  | Listening to Database Events [CHANGELOG]"));
  Post("CHANGELOG");
  ASSERT_TRUE(WaitForTarget(platform, "/M1?event=CHANGELOG&count=1"));
  Mark();

  // An unreachable database: logged, tried again on the next tick.
  Konfiguration().Datenbankpfad = db.ConnectionString() + ".missing";
  db.Execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  // The reconnect fails with an exception, and no connected line follows.
  Tick();
  auto log = Mark();
  ASSERT_GE(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "INFO  | Event Listener Guard [Reconnecting Database...]");
  EXPECT_THAT(log[1], HasSubstr("ERROR | Event Listener Guard [Exception] => ["));
  EXPECT_FALSE(Has(log, "INFO  | Event Listener Guard [Database Connected]"));
  // With the path restored, the next tick connects.
  Konfiguration().Datenbankpfad = db.ConnectionString();
  Tick();
  EXPECT_TRUE(Has(Mark(), "INFO  | Event Listener Guard [Database Connected]"));
}

TEST_F(EventsTest, AFailedStartStaysActiveAndTheGuardConnectsLater) {
  // An address where no database answers; the start logs an error.
  Konfiguration().Datenbankpfad = "localhost/3050:/nowhere/x.fdb";
  Make();
  Start();
  // Still active: being wanted, the listener is left for the guard to retry.
  EXPECT_TRUE(forwarder->EventsActive());
  auto log = Mark();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "INFO  | Starting Event Listener...");
  EXPECT_THAT(log[1], HasSubstr("ERROR | Event Listener ["));
  Konfiguration().Datenbankpfad = db.ConnectionString();
  // The guard connects once the path works.
  Tick();
  EXPECT_TRUE(Has(Mark(), "INFO  | Event Listener Guard [Database Connected]"));
  Post("CHANGELOG");
  ASSERT_TRUE(WaitForTarget(platform, "/M1?event=CHANGELOG&count=1"));

  // Not started while the HTTP listener is stopped.
  OnGui([](TEventForwarder& f) { f.StopEventListener(); });
  // With the HTTP listener reported inactive, Start neither starts the listener nor logs anything.
  serverActive = false;
  Mark();
  Start();
  EXPECT_FALSE(forwarder->EventsActive());
  EXPECT_THAT(Mark(), ElementsAre());
}

// The main connection opens but the registration (on the listener's own
// attachment) is refused: the guard's next tick finds the listener missing
// and registers again. The database refuses exactly the second attach from
// now on through an ON CONNECT trigger.
TEST_F(EventsTest, AFailedRegistrationIsRetriedByTheGuard) {
  // An exception and a counter for the ON CONNECT trigger, which refuses the attach that raises
  // the counter to exactly 2.
  db.Execute("CREATE EXCEPTION E_ANMELDUNG 'Anmeldung abgelehnt'");
  db.Execute("CREATE GENERATOR G_ANMELDUNG");
  db.Execute(
      "CREATE TRIGGER T_ANMELDUNG ON CONNECT AS BEGIN IF (GEN_ID(G_ANMELDUNG, 1) = 2) THEN EXCEPTION E_ANMELDUNG; "
      "END");
  // Traced: the forwarder's main connection makes the counter 1 and passes, the listener's own
  // attach makes it 2 and is refused, and later attaches reach 3 or more and pass.
  db.Execute("SET GENERATOR G_ANMELDUNG TO 0");  // this statement's own attach has counted already
  Make();
  Start();
  EXPECT_TRUE(forwarder->EventsActive());
  auto log = Mark();
  ASSERT_GE(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "INFO  | Starting Event Listener...");
  EXPECT_EQ(log[1].rfind("ERROR | Event Listener [", 0), 0u) << log[1];
  // The database exception's text appears as a log line of its own.
  EXPECT_THAT(log, Contains("Anmeldung abgelehnt"));
  Post("CHANGELOG");  // nobody hears it

  // The tick sees the listener missing, reconnects and registers.
  Tick();
  log = Mark();
  EXPECT_TRUE(Has(log, "INFO  | Event Listener Guard [Reconnecting Database...]")) << ::testing::PrintToString(log);
  EXPECT_TRUE(Has(log, "INFO  | Listening to Database Events [CHANGELOG]")) << ::testing::PrintToString(log);
  Post("CHANGELOG");
  ASSERT_TRUE(WaitForTarget(platform, "/M1?event=CHANGELOG&count=1"));
  // Only the second post is delivered; the first was never heard.
  EXPECT_EQ(forwarder->Delivered(), 1);
  // Healthy now: the next tick polls instead of reconnecting.
  Tick();
  EXPECT_TRUE(Has(WithoutIds(Mark()), "TRACE | Trigger System Interrupt Event [name=QX_SYSTEM_INTERRUPT]"));
}

TEST_F(EventsTest, TheCacheIsEmptiedOnlyWhileNoReportJobIsPending) {
  Konfiguration().Events = false;  // the cleanup does not depend on the listener
  // A subfolder beside two files: only the files are removed, so the log counts 2.
  fs::create_directories(folder.Path() + "cache/sub");
  auto fill = [&] {
    for (const char* name : {"a.pdf", "b.pdf"}) hosttest::WriteFile(folder.Path() + "cache/" + name, "x");
  };
  fill();
  Make();
  Mark();
  Tick();
  auto log = Mark();
  EXPECT_TRUE(Has(log, "TRACE | Report Cache cleared: files=2")) << ::testing::PrintToString(log);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](auto& t) { return t.find(" | Enter Spooler Critical Section (Success)") != t.npos; }));
  EXPECT_FALSE(fs::exists(folder.Path() + "cache/a.pdf"));
  EXPECT_TRUE(fs::exists(folder.Path() + "cache/sub"));  // subfolders are not looked into

  // A job admitted and not yet released keeps the cache.
  fill();
  // A running spooler with one job admitted; holding the ticket keeps the job pending.
  context.Spooler = std::make_shared<TSpooler>(context);
  context.Spooler->SetProgramFolder(folder.Path());
  context.Spooler->StartSpooler();
  TReportJob job;
  job.Bereich = "B";
  std::unique_ptr<TSlotTicket> ticket = context.Spooler->Admit(job);
  ASSERT_TRUE(ticket);

  // Pending at the start of the tick: the folder is not even looked at.
  Tick();
  EXPECT_TRUE(fs::exists(folder.Path() + "cache/b.pdf"));
  // With the ticket released, the next tick finds no pending job and clears the folder.
  ticket.reset();
  Tick();
  EXPECT_FALSE(fs::exists(folder.Path() + "cache/b.pdf"));
  context.Spooler->StopSpooler();
}

TEST_F(EventsTest, PlatformErrorsAreLoggedAndRedirectsFollowed) {
  const std::string event = testplatform::kEventPath;
  // Behaviours per Mandant: E500 answers 500 with "kaputt", and MOVED redirects back to M1 over
  // HTTP.
  platform.SetBehaviour(event + "/E500", Behaviour::Error(500, "kaputt"));
  platform.SetBehaviour(event + "/MOVED", Behaviour::RedirectTo(platform.HttpUrl() + event + "/M1?event=moved"));
  // A second platform with certificates of its own, which the forwarder's client does not accept.
  testplatform::TlsFiles untrusted =
      testplatform::MakeTestCertificates(hosttest::PlatformCertificates::Folder() + "/other");
  TTestPlatform stranger(&untrusted);
  Make();
  struct Case {
    std::string address;
    std::string mandant;
    std::string logged;  // start of the line logged
    bool delivered;
  };
  // Cases: a 500 answer, a redirect from HTTPS to HTTP followed to success, a TLS peer refused,
  // and a closed port. Each failure counts as one dropped event.
  const Case cases[] = {
      {platform.HttpUrl(), "E500", "ERROR | Processing Database Event on Webplattform failed [kaputt] <= [", false},
      {platform.HttpsUrl(), "MOVED", "TRACE | Database Event Submitted [OK] <= [", true},
      {stranger.HttpsUrl(), "M1", "ERROR | Submitting Database Event failed [", false},
      {"http://127.0.0.1:1", "M1", "ERROR | Submitting Database Event failed [", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.mandant);
    Konfiguration().FWebplattformURL = c.address;
    // A new forwarder for each case, since a forwarder loads its Mandant only once.
    gui.Call([&] { forwarder.reset(); });
    SetMandant(c.mandant);
    Make();
    Start();
    Mark();
    OnGui([](TEventForwarder& f) { f.ProcessEvent("CHANGELOG", 1); });
    // Waits for the one submission to end before the log is read.
    ASSERT_TRUE(forwarderIdle());
    const auto log = Mark();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](auto& t) { return t.rfind(c.logged, 0) == 0; }))
        << ::testing::PrintToString(log);
    EXPECT_EQ(forwarder->Delivered(), c.delivered ? 1 : 0);
    EXPECT_EQ(forwarder->Dropped(), c.delivered ? 0 : 1);
  }
  EXPECT_EQ(stranger.RequestsTo(event).size(), 0u);  // refused before any request
  EXPECT_THAT(Received(platform), Contains("/M1?event=moved"));
}

TEST_F(EventsTest, ASilentPlatformBoundsTheQueueAndDoesNotHoldUpTheEnd) {
  platform.SetBehaviour(testplatform::kEventPath, Behaviour::NoAnswer());
  EventSubmitterOptions options;
  // Two submission threads and ten queued places; the long client timeouts keep the held requests
  // hanging.
  options.Threads = 2;
  options.MaxQueued = 10;
  options.Client.ReadTimeout = 10min;  // longer than any test may wait
  options.Client.Deadline = 10min;
  Make(options);
  Start();
  Mark();
  OnGui([](TEventForwarder& f) {
    for (int i = 0; i < 50; ++i) f.ProcessEvent("CHANGELOG", 1);
  });
  // Both threads are now stuck on requests that the platform holds open.
  ASSERT_TRUE(WaitFor([&] { return platform.HeldConnections() == 2; }));
  // Two held by the platform, at most ten waiting, the rest dropped (the
  // workers may take their first ones before or after the queue is full).
  const int pending = forwarder->Tasks();
  EXPECT_GE(pending, 10);
  EXPECT_LE(pending, 12);
  EXPECT_EQ(pending + forwarder->Dropped(), 50);
  // No wait for idle here, because these submissions never finish on their own.
  const auto log = Mark(false);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "ERROR | Dropping Database Event [name=CHANGELOG,count=1] (too many submissions pending)"),
            forwarder->Dropped());

  // The end cancels what hangs instead of waiting for it.
  auto ended = std::async(std::launch::async, [&] { gui.Call([&] { forwarder.reset(); }); });
  EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
  ended.wait();
  // The discarded count covers only the queued ones: pending less the two held requests.
  EXPECT_TRUE(Has(Mark(), "INFO  | Discarded Database Events not yet submitted: " + std::to_string(pending - 2)));
}

TEST_F(EventsTest, ALateAnswerEndsInTheSubmissionsTimeOut) {
  platform.SetBehaviour(testplatform::kEventPath, Behaviour::NoAnswer());
  EventSubmitterOptions options;
  // Both limits at one second, so the unanswered request ends as a failed submission.
  options.Client.ReadTimeout = 1s;
  options.Client.Deadline = 1s;
  Make(options);
  Start();
  Mark();
  OnGui([](TEventForwarder& f) { f.ProcessEvent("CHANGELOG", 1); });
  const auto log = Mark();  // waits until the submission has ended
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](auto& t) {
    return t.rfind("ERROR | Submitting Database Event failed [", 0) == 0;
  })) << ::testing::PrintToString(log);
}

TEST_F(EventsTest, AThousandNamesAreRegisteredAndHeard) {
  std::string names;
  // EV0 to EV999 plus CHANGELOG, 1001 names in all.
  for (int i = 0; i < 1000; ++i) names += "EV" + std::to_string(i) + ",";
  names += "CHANGELOG";
  Konfiguration().EventsNames = names;
  Make();
  Start();
  // The registered names equal the list as normalised by the forwarder's own helpers.
  EXPECT_EQ(forwarder->RegisteredEventNames(), JoinEventNames(EventNameList(names)));
  Post("EV999");
  Post("EV0");
  // Both the last and the first numbered names arrive.
  ASSERT_TRUE(WaitForTarget(platform, "/M1?event=EV999&count=1"));
  ASSERT_TRUE(WaitForTarget(platform, "/M1?event=EV0&count=1"));
}

// The host's start and stop sequences drive the listener and its guard timer.
class GuiView : public HostView {
 public:
  explicit GuiView(GuiLoop& gui) : gui_(gui) {}
  std::uintptr_t WindowHandle() const override { return 1; }
  HostSettingsFields ReadSettingsFields() const override { return fields; }
  void ShowSettingsFields(const HostSettingsFields& f) override { fields = f; }
  void RefreshUI() override {}
  // Any error the host shows fails the test.
  void ShowError(const std::string& message) override { ADD_FAILURE() << message; }
  void RunOnGuiThread(std::function<void()> call) override { gui_.Post(std::move(call)); }
  // Records each timer switch in order.
  void SetGuardTimer(bool enabled) override { timer.push_back(enabled); }

  HostSettingsFields fields;
  std::vector<bool> timer;

 private:
  GuiLoop& gui_;
};

TEST_F(EventsTest, StartAndStopOfTheHostRunTheListenerAndItsGuard) {
  GuiView view(gui);
  // The settings fields include a free port and the test database's connection string.
  view.fields = {std::to_string(hosttest::FreePort()), "k", "30", "1", "3", "3", db.ConnectionString(), 3};
  std::unique_ptr<ServerHost> host;
  // The host is built and driven on the loop's thread, like the forwarder.
  gui.Call([&] { host = std::make_unique<ServerHost>(context, view); });
  gui.Call([&] { host->ButtonStartClick(); });
  // Start switches the guard timer on once and starts the listener.
  EXPECT_THAT(view.timer, ElementsAre(true));
  EXPECT_TRUE(host->Events().EventsActive());
  EXPECT_TRUE(Has(Mark(), "INFO  | Listening to Database Events [CHANGELOG]"));

  Post("CHANGELOG");
  ASSERT_TRUE(platform.WaitForRequests(1, 20s));
  // The event's submission ends before the heartbeat is asked for.
  EXPECT_TRUE(WaitFor([&] { return host->RunningEventTasks() == 0; }));
  // The host's own timer handler runs the guard tick, which sends the heartbeat.
  gui.Call([&] { host->DBGuardTimerTimer(); });
  ASSERT_TRUE(platform.WaitForRequests(2, 20s));  // the heartbeat

  gui.Call([&] { host->ButtonStopClick(); });
  // Stop switches the timer off.
  EXPECT_THAT(view.timer, ElementsAre(true, false));
  EXPECT_FALSE(host->Events().EventsActive());
  const auto log = Mark();
  // The listener is stopped before the server's stop begins.
  EXPECT_LT(std::find(log.begin(), log.end(), "INFO  | Event Listener stopped"),
            std::find(log.begin(), log.end(), "INFO  | Stopping Server..."));
  // Destroyed on the loop's thread.
  gui.Call([&] { host.reset(); });
}

}  // namespace
}  // namespace tarvo::server
