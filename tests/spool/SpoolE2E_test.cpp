// "/v2/report" end to end: the real listener on loopback, the spooler, the
// real tarvoreport on a throwaway database with the demo template, and
// shell scripts in its place where a worker has to crash, hang or vanish.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "common/Codepage.h"
#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "common/testing/TestCertificates.h"
#include "common/testing/TestFiles.h"
#include "server/web/Web.h"
#include "server/host/ServerHost.h"
#include "server/protocol/Token.h"
#include "tests/spool/SpoolSetup.h"

namespace tarvo::testing_spool {
namespace {

namespace fs = std::filesystem;
using server::kReportLimitText;
using server::kReportUnavailableText;
using server::TClientResponse;
using tarvo::testing::FreePort;
using tarvo::testing::ReadFile;
using tarvo::testing::Shell;

class SpoolE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setup_ = new SpoolSetup(TARVOREPORT_BIN);
    logFile_ = (setup_->Folder() / "tarvoserver.log").string();
    TDXLogger::Initialize(logFile_);
    Konfiguration().TraceLog = true;
  }
  static void TearDownTestSuite() {
    delete setup_;
    setup_ = nullptr;
  }
  void SetUp() override {
    Konfiguration().FReportPool = 2;
    Konfiguration().FReportJobs = 3;
    Konfiguration().FReportTimeout = 30;
    // Every job starts its own worker here, as with REPORT-VORSTART=NEIN
    // (the script workers do not wait for their job); SpoolVorstart_test
    // runs the real worker started ahead of its job.
    Konfiguration().ReportVorstart = false;
    setup_->RealWorker();
    // A pool of its own for every test.
    setup_->Spooler().StopSpooler();
    setup_->Spooler().StartSpooler();
  }
  void TearDown() override {
    fs::remove(setup_->Folder() / "go");
    EXPECT_EQ(setup_->Spooler().TotalJobs(), 0);
  }

  // The decrypted answer: the document for 200, the message otherwise.
  static std::pair<int, std::string> Report(const std::string& json) {
    const auto client = setup_->Client();
    const TClientResponse r = client.PostEncrypted("/v2/report", json);
    if (r.Status == 200 || r.Status == 950 || r.Status == 951) return {r.Status, client.Decrypt(r.Body)};
    return {r.Status, r.Body};
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // Waits until `done` holds, at most `limit`; returns whether it did.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The log once it holds `marker` at least `count` times (or after a
  // minute without).
  static std::string LogWith(const std::string& marker, int count = 1) {
    std::string text;
    WaitFor([&] {
      text = Cp1252ToUtf8(ReadFile(logFile_));
      return Count(text, marker) >= count;
    });
    return text;
  }
  // The log with every line logged before the call: a marker logged now
  // reaches the file after all of them.
  static std::string FlushedLog() {
    static std::atomic<int> calls{0};
    const std::string marker = "Test marker " + std::to_string(++calls);
    TLevelLogger().LogInfo(marker);
    return LogWith(marker);
  }
  // The script makes its output only once the test creates the file "go";
  // REPORT-TIMEOUT bounds its wait.
  static std::string WaitForGo(const std::string& then) {
    return "while [ ! -e \"$DIR/go\" ]; do sleep 0.02; done; " + then;
  }
  static void Go() { std::ofstream(setup_->Folder() / "go") << "go"; }

  static SpoolSetup* setup_;
  static std::string logFile_;
};
SpoolSetup* SpoolE2E::setup_ = nullptr;
std::string SpoolE2E::logFile_;

#ifdef TARVO_CLIENT_TOOL
TEST_F(SpoolE2E, ClientToolFetchesTheDemoReportAsPdfAndHtml) {
  const fs::path pdf = setup_->Folder() / "out.pdf", html = setup_->Folder() / "out.html";
  const std::string base = std::string(TARVO_CLIENT_TOOL) + " --url " + setup_->Url() + " --key '" + kKey + "' ";
  // The record number as a token of the web platform.
  const std::string token = server::EncryptValue("200140");
  EXPECT_EQ(std::system((base + "--out " + pdf.string() +
                         " report T-TOURISTIK BESTAETIGUNG webformular format=pdf id=" + token + " 2>/dev/null")
                            .c_str()),
            0);
  const std::string doc = ReadFile(pdf);
  ASSERT_EQ(doc.substr(0, 5), "%PDF-");
  const std::string text = Shell("pdftotext -layout " + pdf.string() + " - 2>/dev/null");
  EXPECT_NE(text.find("200140"), std::string::npos) << text;
  EXPECT_NE(text.find("Gro\xC3\x9F"
                      "e Bergstra\xC3\x9F"
                      "e 221"),
            std::string::npos)
      << text;

  // Without a format the worker exports HTML.
  EXPECT_EQ(
      std::system((base + "--out " + html.string() + " report T-TOURISTIK BESTAETIGUNG webformular nr=200140").c_str()),
      0);
  const std::string page = ReadFile(html);
  EXPECT_NE(page.find("<html"), std::string::npos) << page.substr(0, 200);
  EXPECT_NE(page.find("200140"), std::string::npos);
  const std::string job = Cp1252ToUtf8(ReadFile(setup_->Folder() / "tarvoreport0.ini"));
  EXPECT_EQ(job,
            "BEREICH=T-TOURISTIK\r\nART=BESTAETIGUNG\r\nNAME=WEBFORMULAR\r\nFORMAT=html\r\nPARAM__NR=200140\r\n"
            "PARAM_NR=200140\r\n");

  // A failure is shown with its message and a non-zero status.
  const std::string err = Shell(base + "report T-TOURISTIK BESTAETIGUNG gibtesnicht nr=1 2>&1");
  EXPECT_NE(err.find("HTTP 950"), std::string::npos) << err;
  EXPECT_NE(err.find("Reportfehler: bereich=T-TOURISTIK, art=BESTAETIGUNG, name=GIBTESNICHT"), std::string::npos)
      << err;
}
#endif

#ifdef TARVO_CLIENT_TOOL
// The same document over HTTPS: the client tool verifies the listener
// against the test's own CA.
TEST_F(SpoolE2E, ClientToolFetchesTheDemoReportOverHttps) {
  tarvo::testing::TestCa ca;
  const auto issued = ca.Issue("127.0.0.1");
  tarvo::testing::WriteTextFile(setup_->Folder() / "chain.pem", issued.CertificatePem);
  tarvo::testing::WriteTextFile(setup_->Folder() / "key.pem", issued.KeyPem);
  tarvo::testing::WriteTextFile(setup_->Folder() / "ca.pem", ca.CertificatePem());
  TKonfiguration& k = Konfiguration();
  setup_->Server().Stop();
  k.HttpsZertifikat = (setup_->Folder() / "chain.pem").string();
  k.HttpsSchluessel = (setup_->Folder() / "key.pem").string();
  setup_->Server().Start();
  struct PlainAgain {
    ~PlainAgain() {
      setup_->Server().Stop();
      Konfiguration().HttpsZertifikat = std::string();
      Konfiguration().HttpsSchluessel = std::string();
      setup_->Server().Start();
    }
  } plainAgain;

  const fs::path pdf = setup_->Folder() / "https.pdf";
  const std::string url = "https://127.0.0.1:" + std::to_string(setup_->Server().Port());
  const std::string base = std::string(TARVO_CLIENT_TOOL) + " --url " + url + " --key '" + kKey + "' --ca " +
                           (setup_->Folder() / "ca.pem").string() + " ";
  EXPECT_EQ(std::system((base + "--out " + pdf.string() + " report T-TOURISTIK BESTAETIGUNG webformular format=pdf " +
                         "nr=200140 2>/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(ReadFile(pdf).substr(0, 5), "%PDF-");
  EXPECT_NE(Shell("pdftotext -layout " + pdf.string() + " - 2>/dev/null").find("200140"), std::string::npos);

  // Without the CA the tool does not trust the listener and sends nothing.
  const std::string refused = Shell(std::string(TARVO_CLIENT_TOOL) + " --url " + url + " --key '" + kKey +
                                    "' report T-TOURISTIK BESTAETIGUNG webformular nr=200140 2>&1; echo rc=$?");
  EXPECT_NE(refused.find("rc=2"), std::string::npos) << refused;
}
#endif

// A job without document says why: the real worker's reasons (no record
// for the parameters, an unknown format, a missing template, an e-invoice
// that breaks a rule) reach the 950 text and tarvoreport.log; an old document the slot cannot remove fails
// the job before the worker runs.
TEST_F(SpoolE2E, AJobWithoutDocumentAnswersWithItsReason) {
  Konfiguration().FReportPool = 1;
  setup_->Spooler().StopSpooler();
  setup_->Spooler().StartSpooler();
  // The worker logs its errors.
  const fs::path ini = setup_->Folder() / "tarvoserver.ini";
  const std::string settings = ReadFile(ini);
  std::ofstream(ini, std::ios::binary | std::ios::app) << "ERRORLOG=JA\r\n";
  struct Restore {
    fs::path path;
    std::string text;
    ~Restore() { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  } restore{ini, settings};
  const std::string fail = "Reportfehler: bereich=T-TOURISTIK, art=BESTAETIGUNG, name=";
  const std::string missing = R"({"bereich":"T-TOURISTIK","art":"BESTAETIGUNG","name":"gibtesnicht",)"
                              R"("format":"pdf","params":{"nr":"200140"}})";
  // An e-invoice without the buyer's name.
  setup_->Db().Execute(
      "INSERT INTO VORLAGEN (NR, BEREICH, ART, NAME, DOKTYP, HAUPTTEXT) VALUES (GEN_ID(VORLAGENNR, 1), "
      "'T-TOURISTIK', 'BESTAETIGUNG', 'ohnekaeufer', 'F', '<report name=\"k\"><einvoice number=\"R-1\" "
      "issuedate=\"2027-04-01\"><seller name=\"TARVO\" city=\"Hamburg\" country=\"DE\" vatid=\"DE000000000\"/>"
      "<buyer name=\"\" city=\"Hamburg\" country=\"DE\"/><line id=\"1\" name=\"Flug\" quantity=\"1\" "
      "price=\"10\" category=\"S\" rate=\"19\"/><payment iban=\"DE34200505501234567890\" terms=\"sofort\"/>"
      "</einvoice><page name=\"P\"/></report>')");
  const std::string noBuyer = R"({"bereich":"T-TOURISTIK","art":"BESTAETIGUNG","name":"ohnekaeufer",)"
                              R"("format":"zugferd","params":{"nr":"200140"}})";
  struct Case {
    const char* what;
    std::string json;
    std::string reason;  // the start of the text in brackets
  } cases[] = {
      {"no record for the parameters", SpoolSetup::DemoBody("pdf", "4242"),
       "WEBFORMULAR [Keine Ausgabe: das Skript der Vorlage hat den Druck abgebrochen (z. B. kein Datensatz zu den "
       "Parametern _NR=4242, NR=4242)]"},
      {"unknown format", SpoolSetup::DemoBody("docx", "200140"), "WEBFORMULAR [Unbekanntes Ausgabeformat \"docx\""},
      {"missing template", missing, "GIBTESNICHT [Das Formular BEREICH=T-TOURISTIK"},
      {"e-invoice breaking a rule", noBuyer,
       "OHNEKAEUFER [E-Rechnung ung\xC3\xBCltig (BR-7): Der Name des K\xC3\xA4ufers fehlt.]"},
  };
  for (const auto& c : cases) {
    const auto [status, text] = Report(c.json);
    EXPECT_EQ(status, 950) << c.what;
    EXPECT_EQ(text.rfind(fail + c.reason, 0), 0u) << c.what << ": " << text;
    // The worker's own log holds the same reason.
    const std::string reason = text.substr(text.find('[') + 1, text.size() - text.find('[') - 2);
    const std::string workerLog = Cp1252ToUtf8(ReadFile(setup_->Folder() / "tarvoreport.log"));
    EXPECT_NE(workerLog.find("Printing Error: " + reason), std::string::npos) << c.what << ": " << workerLog;
  }

  // A folder where the last document was: the job fails before a worker
  // runs, and runs again once it is gone.
  const std::string json = SpoolSetup::DemoBody("pdf", "200140");
  ASSERT_EQ(Report(json).first, 200);
  fs::remove(setup_->Folder() / "tarvoreport0.pdf");
  fs::create_directories(setup_->Folder() / "tarvoreport0.pdf" / "alt");
  setup_->ScriptWorker("echo started > \"$DIR/started\"");
  const auto [status, text] = Report(json);
  EXPECT_EQ(status, 950);
  EXPECT_EQ(text.rfind(fail + "WEBFORMULAR [Die alte Ausgabedatei " + (setup_->Folder() / "tarvoreport0.pdf").string() +
                           " kann nicht gel\xC3\xB6scht werden: ",
                       0),
            0u)
      << text;
  EXPECT_FALSE(fs::exists(setup_->Folder() / "started"));
  fs::remove_all(setup_->Folder() / "tarvoreport0.pdf");
  setup_->RealWorker();
  const auto again = Report(json);
  EXPECT_EQ(again.first, 200);
  EXPECT_EQ(again.second.substr(0, 5), "%PDF-");
}

TEST_F(SpoolE2E, IdenticalCachedRequestsAtOnceShareOneWorker) {
  const std::string json = SpoolSetup::DemoBody("pdf", "200140", true);
  const int before = Count(FlushedLog(), "Process tarvoreport.exe started");
  std::pair<int, std::string> a, b;
  std::thread t1([&] { a = Report(json); });
  // The second is admitted once the first is.
  EXPECT_TRUE(WaitFor([] { return setup_->Spooler().TotalJobs() >= 1; }));
  std::thread t2([&] { b = Report(json); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.first, 200) << a.second;
  ASSERT_EQ(b.first, 200) << b.second;
  EXPECT_EQ(a.second.substr(0, 5), "%PDF-");
  EXPECT_EQ(a.second, b.second);
  const std::string log = LogWith("Cached Report loaded");
  EXPECT_EQ(Count(log, "Process tarvoreport.exe started") - before, 1);
  EXPECT_NE(log.find("Identical Report-Job found"), std::string::npos);
  // Later requests come from the cache folder without a worker.
  EXPECT_EQ(Report(json), a);
  EXPECT_EQ(Count(LogWith("Cached Report loaded", 2), "Process tarvoreport.exe started") - before, 1);
}

TEST_F(SpoolE2E, FailingWorkersAnswerWithTheMessageAndFreeTheSlot) {
  Konfiguration().FReportPool = 1;
  setup_->Spooler().StopSpooler();
  setup_->Spooler().StartSpooler();
  Konfiguration().FReportTimeout = 1;
  const std::string json = SpoolSetup::DemoBody("pdf", "1");
  const std::string fail = "Reportfehler: bereich=T-TOURISTIK, art=BESTAETIGUNG, name=WEBFORMULAR";
  struct Case {
    const char* what;
    std::string script;  // empty: no worker
    std::string message;
  } cases[] = {
      {"crash", "kill -SEGV $$", fail + " [Der Druckprozess wurde durch das Signal 11 beendet]"},
      {"hang", "sleep 20; echo late > \"$DIR/tarvoreport$N.pdf\"", fail},
      {"killed from outside", "kill -KILL $$", fail + " [Der Druckprozess wurde durch das Signal 9 beendet]"},
      {"missing", "",
       "Ausf\xC3\xBChrung des Druckprozesses fehlgeschlagen: bereich=T-TOURISTIK, art=BESTAETIGUNG, "
       "name=WEBFORMULAR"},
  };
  for (const auto& c : cases) {
    if (c.script.empty())
      fs::remove(setup_->Folder() / "tarvoreport");
    else
      setup_->ScriptWorker(c.script);
    EXPECT_EQ(Report(json), std::make_pair(950, c.message)) << c.what;
    setup_->ScriptWorker("echo fine > \"$DIR/tarvoreport$N.pdf\"");
    EXPECT_EQ(Report(json), std::make_pair(200, std::string("fine\n"))) << c.what;
  }
  EXPECT_NE(LogWith("Timeout: Cancelling report...").find("Timeout: Cancelling report..."), std::string::npos);

  // The module's database cannot be opened: its message, the slot free.
  const std::string database = Konfiguration().Datenbankpfad.get();
  Konfiguration().Datenbankpfad = "localhost/3050:/nirgends/gibtesnicht.fdb";
  const auto noDb = Report(json);
  Konfiguration().Datenbankpfad = database;
  EXPECT_EQ(noDb.first, 950);
  EXPECT_NE(noDb.second.find("gibtesnicht.fdb"), std::string::npos) << noDb.second;
  EXPECT_EQ(Report(json), std::make_pair(200, std::string("fine\n")));
}

TEST_F(SpoolE2E, RoutingCredentialsAndTheRefreshMessage) {
  const auto client = setup_->Client();
  EXPECT_EQ(client.Send("POST", "/v2/report", "", {}, false).Status, 401);
  // Any method; a body that is no JSON object is a bad request.
  const auto bad = client.Send("GET", "/v2/report", "");
  EXPECT_EQ(bad.Status, 500);
  EXPECT_EQ(bad.Body, server::kBadRequestText);
  EXPECT_EQ(Report(R"({"params":{"a":1,"a":2}})").first, 500);
  EXPECT_EQ(setup_->Spooler().TotalJobs(), 0);

  // Outside session-0 mode every admitted job asks the window to refresh.
  setup_->ScriptWorker("echo ok > \"$DIR/tarvoreport$N.pdf\"");
  // (The listener posts its own refreshes for connections as well.)
  const std::string marker = " | Post Message: HWND=0, CM_REFRESH_UI=32769";
  const int before = Count(FlushedLog(), marker);
  std::atomic<int> posted{0};
  setup_->Context().PostRefreshUI = [&] { ++posted; };
  setup_->Context().Session0 = false;
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "1")).first, 200);
  EXPECT_EQ(Report(R"({"params":{"a":1,"a":2}})").first, 500);  // not admitted
  setup_->Context().Session0 = true;
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "2")).first, 200);
  setup_->Context().PostRefreshUI = nullptr;
  EXPECT_GE(posted.load(), 1);
  EXPECT_EQ(Count(FlushedLog(), marker) - before, 1);
}

TEST_F(SpoolE2E, TheBodyIsReadBeforeTheSpoolerLockIsTaken) {
  // While the spooler lock is held (another request's admission, the cache
  // cleanup), a request whose body cannot be read is answered at once: it
  // never needed the lock.
  std::unique_lock held(setup_->Context().SpoolerLock);
  auto duplicate = std::async(std::launch::async, [] { return Report(R"({"params":{"a":1,"a":2}})"); });
  auto notBase64 = std::async(std::launch::async, [] {
    const TClientResponse r = setup_->Client().Send("POST", "/v2/report", "kein Base64 !!!");
    return std::make_pair(r.Status, r.Body);
  });
  const bool answered = duplicate.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
                        notBase64.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held.unlock();
  EXPECT_TRUE(answered);
  EXPECT_EQ(duplicate.get(), std::make_pair(500, std::string(server::kBadRequestText)));
  EXPECT_EQ(notBase64.get(), std::make_pair(500, std::string(server::kBadRequestText)));
  EXPECT_EQ(setup_->Spooler().TotalJobs(), 0);
}

// A line break in any text of the job would add entries to the job file
// after admission (another template, another area): such a request is
// refused with its message, no worker runs and no job file is written.
TEST_F(SpoolE2E, LineBreaksInTheJobAreRefused) {
  setup_->ScriptWorker("echo ok > \"$DIR/tarvoreport$N.pdf\"");
  const fs::path jobFile = setup_->Folder() / "tarvoreport0.ini";
  fs::remove(jobFile);
  const int before = Count(Cp1252ToUtf8(ReadFile(logFile_)), "Process tarvoreport.exe started");
  const std::string head = R"({"bereich":"T-TOURISTIK","art":"BESTAETIGUNG","name":"webformular",)";
  const std::string breakIn = " enth\xC3\xA4lt einen Zeilenumbruch";
  const struct {
    std::string json, message;
  } cases[] = {
      {head + R"("format":"pdf\r\nBEREICH=INTERN"})", "Der Wert von \"format\"" + breakIn},
      {R"({"bereich":"T\nART=X","art":"A","name":"N"})", "Der Wert von \"bereich\"" + breakIn},
      {head + R"("params":{"nr":"1\rNAME=ANDERS"}})", "Der Wert von \"nr\"" + breakIn},
      {head + R"("id":")" + server::EncryptValue("1\r\nNAME=ANDERS") + R"("})", "Der Wert von \"nr\"" + breakIn},
      {head + R"("params":{"nr":"1","Gruss":"a\r\nPARAM_NR=2"}})", "Der Wert von \"Gruss\"" + breakIn},
      {head + R"("params":{"nr":"1","A=B":"c"}})",
       "Der Parametername \"A=B\" enth\xC3\xA4lt einen Zeilenumbruch oder \"=\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Report(c.json), std::make_pair(950, c.message)) << c.json;
  EXPECT_FALSE(fs::exists(jobFile));
  EXPECT_EQ(Count(Cp1252ToUtf8(ReadFile(logFile_)), "Process tarvoreport.exe started"), before);
  // Values with "=", blanks and umlauts are fine.
  EXPECT_EQ(Report(head + R"("params":{"nr":"1","Gruss":" a=b Gr\u00fc\u00dfe "}})").first, 200);
  EXPECT_NE(Cp1252ToUtf8(ReadFile(jobFile))
                .find("\r\nPARAM_Gruss= a=b Gr\xC3\xBC\xC3\x9F"
                      "e \r\n"),
            std::string::npos);
}

TEST_F(SpoolE2E, WorkersHoldNoSocketOfTheServer) {
  // A worker that kept the listening socket would keep the port bound
  // after "Anhalten" for as long as it runs.
  setup_->ScriptWorker(
      "for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c socket > \"$DIR/tarvoreport$N.pdf\"");
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "1")), std::make_pair(200, std::string("0\n")));
}

TEST_F(SpoolE2E, BurstIsAdmittedExactlyUpToTheLimits) {
  // The workers run until every other request has been answered.
  Konfiguration().FReportTimeout = 300;
  setup_->ScriptWorker(WaitForGo("echo ok > \"$DIR/tarvoreport$N.pdf\""));
  constexpr int kRequests = 200;
  std::atomic<int> ok{0}, limit{0}, busy{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      const auto r = Report(SpoolSetup::DemoBody("pdf", std::to_string(i)));
      if (r.first == 200 && r.second == "ok\n")
        ++ok;
      else if (r.first == 950 && r.second == kReportLimitText)
        ++limit;
      else if (r.first == 503)  // the listener's 32 busy modules
        ++busy;
      else
        ++other;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return ok + limit + busy + other >= kRequests - 6; }, std::chrono::seconds(240)));
  EXPECT_EQ(setup_->Spooler().TotalJobs(), 6);
  Go();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(limit.load() + busy.load(), kRequests - 6);
  EXPECT_GT(limit.load(), 0);
  EXPECT_EQ(setup_->Spooler().TotalJobs(), 0);
  EXPECT_EQ(setup_->Spooler().SlotJobs(0), 0);
  EXPECT_EQ(setup_->Spooler().SlotJobs(1), 0);
}

TEST_F(SpoolE2E, StopAndStartWhileJobsRun) {
  setup_->ScriptWorker("echo run >> \"$DIR/runs$N\"; " + WaitForGo("echo ok > \"$DIR/tarvoreport$N.pdf\""));
  fs::remove(setup_->Folder() / "runs0");
  fs::remove(setup_->Folder() / "runs1");
  std::vector<std::pair<int, std::string>> answers(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { answers[i] = Report(SpoolSetup::DemoBody("pdf", std::to_string(i))); });
  // Two workers run, two jobs wait for their slots.
  EXPECT_TRUE(WaitFor([] {
    return setup_->Spooler().TotalJobs() == 4 && fs::exists(setup_->Folder() / "runs0") &&
           fs::exists(setup_->Folder() / "runs1");
  }));
  setup_->Spooler().StopSpooler();
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "9")), std::make_pair(950, std::string(kReportUnavailableText)));
  setup_->Spooler().StartSpooler();
  // A job of the new pool while the old ones still run.
  auto fresh = std::async(std::launch::async, [] { return Report(SpoolSetup::DemoBody("pdf", "10")); });
  EXPECT_TRUE(WaitFor([] { return setup_->Spooler().TotalJobs() == 1; }));
  Go();
  for (auto& t : threads) t.join();
  EXPECT_EQ(fresh.get(), std::make_pair(200, std::string("ok\n")));
  int done = 0, unavailable = 0;
  for (const auto& a : answers) {
    if (a == std::make_pair(200, std::string("ok\n"))) ++done;
    if (a == std::make_pair(950, std::string(kReportUnavailableText))) ++unavailable;
  }
  // The two running jobs finished; the two waiting ones were refused.
  EXPECT_EQ(done, 2);
  EXPECT_EQ(unavailable, 2);
  EXPECT_EQ(setup_->Spooler().TotalJobs(), 0);
  EXPECT_TRUE(setup_->Spooler().SlotHashes(0).empty());
  EXPECT_TRUE(setup_->Spooler().SlotHashes(1).empty());
}

// The window's part for the host: fields kept as shown, nothing displayed.
class PlainView : public server::HostView {
 public:
  std::uintptr_t WindowHandle() const override { return 7; }
  server::HostSettingsFields ReadSettingsFields() const override { return fields; }
  void ShowSettingsFields(const server::HostSettingsFields& f) override { fields = f; }
  void RefreshUI() override {}
  void ShowError(const std::string& message) override { errors.push_back(message); }
  server::HostSettingsFields fields;
  std::vector<std::string> errors;
};

// "Anhalten" and "Starten" of the host (listener and spooler together)
// while report jobs run.
TEST_F(SpoolE2E, HostStopAndStartWhileJobsRun) {
  const int port = FreePort();
  std::ofstream(setup_->Folder() / "tarvoserver.ini", std::ios::binary)
      << "TARVO-SERVER-PORT=" << port << "\r\nSICHERHEITSSCHLUESSEL=" << Utf8ToCp1252(kKey) << "\r\nDATENBANKPFAD="
      << setup_->Database()
      // The script workers do not wait for a job: none is started ahead.
      << "\r\nREPORT-POOL=1\r\nREPORT-JOBS=3\r\nTRACELOG=JA\r\nREPORT-VORSTART=NEIN\r\n";
  setup_->ScriptWorker("echo run >> \"$DIR/runs$N\"; " + WaitForGo("echo ok > \"$DIR/tarvoreport$N.pdf\""));
  fs::remove(setup_->Folder() / "runs0");
  server::ServerContext context;
  context.Session0 = true;
  PlainView view;
  auto host = std::make_unique<server::ServerHost>(context, view);
  host->FormCreate(setup_->Folder().string() + "/", {"--autostart"});
  ASSERT_TRUE(host->Active()) << ::testing::PrintToString(view.errors);
  ASSERT_TRUE(context.Spooler);

  server::TTarvoClient client("http://127.0.0.1:" + std::to_string(port), kKey);
  auto ask = [&](const std::string& nr) {
    const auto r = client.PostEncrypted("/v2/report", SpoolSetup::DemoBody("pdf", nr));
    return std::make_pair(r.Status, r.Status == 200 || r.Status == 950 ? client.Decrypt(r.Body) : r.Body);
  };
  std::vector<std::pair<int, std::string>> answers(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { answers[i] = ask(std::to_string(i)); });
  EXPECT_TRUE(WaitFor([&] { return context.Spooler->TotalJobs() == 3 && fs::exists(setup_->Folder() / "runs0"); }));
  EXPECT_EQ(host->ActiveReports(), 1);
  EXPECT_EQ(host->WaitingReports(), 2);
  // The listener answers what it has taken before the spooler goes.
  Go();
  host->ButtonStopClick();
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, std::make_pair(200, std::string("ok\n")));
  EXPECT_FALSE(host->Active());
  EXPECT_TRUE(context.Spooler->Stopped());
  EXPECT_EQ(context.Spooler->TotalJobs(), 0);

  host->ButtonStartClick();
  ASSERT_TRUE(host->Active());
  EXPECT_EQ(ask("9"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(host->ActiveReports() + host->WaitingReports(), 0);
  host->ButtonStopClick();
  host.reset();
  EXPECT_TRUE(view.errors.empty()) << ::testing::PrintToString(view.errors);
}

}  // namespace
}  // namespace tarvo::testing_spool
