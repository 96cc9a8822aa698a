// "/v2/report" end to end with the worker started ahead of its job
// (REPORT-VORSTART): the real listener, spooler and tarvoreport on a
// throwaway database with the demo templates. What a job sees must not
// change; settings and templates changed while a worker waits reach the
// next job; a waiting worker that dies, loses its attachment, cannot get
// ready or hangs with its job never costs the job or the slot.
#define POINTERHOLDER_TRANSITION 4
#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <atomic>
#include <algorithm>
#include <thread>

#include "common/Codepage.h"
#include "common/DXLogger.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/PlatformProcess.h"
#include "common/testing/TestFiles.h"
#include "tests/spool/SpoolSetup.h"

namespace tarvo::testing_spool {
namespace {

namespace fs = std::filesystem;
using server::TClientResponse;
using tarvo::testing::ReadFile;
using tarvo::testing::Shell;

const char* const kReportFailed = "Reportfehler: bereich=T-TOURISTIK, art=BESTAETIGUNG, name=WEBFORMULAR";

class SpoolVorstart : public ::testing::Test {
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
    Konfiguration().FReportPool = 1;
    Konfiguration().FReportJobs = 3;
    Konfiguration().FReportTimeout = 30;
    Konfiguration().ReportVorstart = true;
    setup_->Spooler().SetWaitingWorkerIdle(std::chrono::seconds(120));
    setup_->RealWorker();
    WriteIni("");
    Restart();
  }
  void TearDown() override {
    EXPECT_EQ(setup_->Spooler().TotalJobs(), 0);
    setup_->Spooler().StopSpooler();
    // None waits while the spooler is stopped.
    EXPECT_EQ(CountChildProcesses("tarvoreport"), 0);
  }

  static void Restart() {
    setup_->Spooler().StopSpooler();
    setup_->Spooler().StartSpooler();
  }
  // The workers' tarvoserver.ini: the database, every log level, `extra`.
  static void WriteIni(const std::string& extra, const std::string& database = {}) {
    std::ofstream(setup_->Folder() / "tarvoserver.ini", std::ios::binary)
        << "DATENBANKPFAD=" << (database.empty() ? setup_->Database() : database) << "\r\n"
        << (extra.empty() ? "ERRORLOG=JA\r\nINFOLOG=JA\r\nTRACELOG=JA\r\nDEBUGLOG=JA\r\n" : extra);
  }
  static std::pair<int, std::string> Report(const std::string& json) {
    const auto client = setup_->Client();
    const TClientResponse r = client.PostEncrypted("/v2/report", json);
    if (r.Status == 200 || r.Status == 950 || r.Status == 951) return {r.Status, client.Decrypt(r.Body)};
    return {r.Status, r.Body};
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // The server's log with every line logged before the call.
  static std::string ServerLog() {
    static int calls = 0;
    const std::string marker = "Vorstart marker " + std::to_string(++calls);
    TLevelLogger().LogInfo(marker);
    std::string text;
    WaitFor([&] {
      text = Cp1252ToUtf8(ReadFile(logFile_));
      return text.find(marker) != std::string::npos;
    });
    return text;
  }
  // The part of `log` after the first occurrence of `from`.
  static std::string After(const std::string& log, const std::string& from) {
    const size_t p = log.find(from);
    return p == std::string::npos ? std::string() : log.substr(p + from.size());
  }
  static std::string WorkerLog() { return Cp1252ToUtf8(ReadFile(setup_->Folder() / "tarvoreport.log")); }
  // The waiting worker of slot 0 (once one waits).
  static int WaitingPid() {
    int pid = 0;
    WaitFor([&] { return (pid = setup_->Spooler().WaitingWorkerPid(0)) != 0; }, std::chrono::seconds(10));
    return pid;
  }
  static std::string Started(int pid) { return "Process tarvoreport.exe started: hProcess=" + std::to_string(pid); }
  // The parent's process id of `pid`, 0 when it cannot be read.
  static int ParentOf(int pid) {
    const std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    return parent;
  }
  // Whether `pid` is gone for good: ended and reaped (a zombie keeps its
  // /proc entry).
  static bool Reaped(int pid) { return !fs::exists(fs::path("/proc") / std::to_string(pid)); }

  // The document as qpdf reads it, decrypted, its streams uncompressed,
  // without creation and modification date and with a fixed ID: every
  // protected file has keys of its own.
  static std::string Comparable(const std::string& pdf) {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processMemoryFile("doc.pdf", pdf.data(), pdf.size());
    QPDFObjectHandle info = q.getTrailer().getKey("/Info");
    if (info.isDictionary()) {
      info.removeKey("/CreationDate");
      info.removeKey("/ModDate");
    }
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setPreserveEncryption(false);
    w.setStaticID(true);
    w.setStreamDataMode(qpdf_s_uncompress);
    w.write();
    const auto buffer = w.getBufferSharedPointer();
    std::string out(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    // The file's ID (its first half is kept by qpdf). The tags of the font
    // subsets and the order of the objects stay: every worker has the same
    // hash seed, whether forked or started.
    return std::regex_replace(out, std::regex("/ID \\[<[0-9a-fA-F]*><[0-9a-fA-F]*>\\]"), "/ID []");
  }
  static std::string PdfText(const std::string& pdf) {
    const fs::path path = setup_->Folder() / "text.pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    return Shell("pdftotext -layout '" + path.string() + "' - 2>/dev/null");
  }

  static SpoolSetup* setup_;
  static std::string logFile_;
};
SpoolSetup* SpoolVorstart::setup_ = nullptr;
std::string SpoolVorstart::logFile_;

TEST_F(SpoolVorstart, AWaitingWorkerGivesTheBytesAndLogLinesOfAColdOne) {
  struct Doc {
    std::string bereichArtName, format, nr;
  } docs[] = {{"BESTAETIGUNG/webformular", "pdf", "200140"},
              {"RECHNUNG/rechnung", "pdf", "200140"},
              {"BESTAETIGUNG/webformular", "html", "200140"}};
  for (const auto& d : docs) {
    const std::string art = d.bereichArtName.substr(0, d.bereichArtName.find('/'));
    const std::string name = d.bereichArtName.substr(d.bereichArtName.find('/') + 1);
    const std::string json = R"({"bereich":"T-TOURISTIK","art":")" + art + R"(","name":")" + name + R"(","format":")" +
                             d.format + R"(","params":{"nr":")" + d.nr + R"("}})";
    std::pair<int, std::string> doc[2];
    std::string workerLines[2];
    for (int warm = 0; warm < 2; ++warm) {
      Konfiguration().ReportVorstart = warm == 1;
      Restart();
      const int pid = warm ? WaitingPid() : 0;
      if (warm) {
        ASSERT_NE(pid, 0);
      }
      const size_t before = WorkerLog().size();
      doc[warm] = Report(json);
      ASSERT_EQ(doc[warm].first, 200) << doc[warm].second;
      const std::string log = ServerLog();
      if (warm) {
        // The job went to the worker that was waiting, and a new one waits.
        EXPECT_NE(log.find(Started(pid)), std::string::npos) << art;
        EXPECT_NE(WaitingPid(), pid);
      } else {
        EXPECT_EQ(setup_->Spooler().WaitingWorkerPid(0), 0);
      }
      // The worker's lines of the job, without their times.
      std::string lines;
      std::istringstream in(WorkerLog().substr(before));
      for (std::string line; std::getline(in, line);)
        if (line.size() > 26) lines += line.substr(26) + "\n";
      workerLines[warm] = lines;
    }
    EXPECT_EQ(workerLines[0], workerLines[1]);
    EXPECT_NE(workerLines[1].find("TRACE | Loading Print Parameters: "), std::string::npos) << workerLines[1];
    if (d.format == "pdf") {
      ASSERT_EQ(doc[0].second.substr(0, 5), "%PDF-");
      EXPECT_EQ(Comparable(doc[0].second), Comparable(doc[1].second)) << art;
    } else {
      EXPECT_EQ(doc[0].second, doc[1].second);
    }
  }
}

TEST_F(SpoolVorstart, AChangedIniAndAChangedTemplateReachTheNextJob) {
  const std::string json = SpoolSetup::DemoBody("pdf", "200140");
  const int first = WaitingPid();
  ASSERT_NE(first, 0);
  // The template changes while the worker waits: it is read when the job comes.
  setup_->Db().Execute(
      "UPDATE VORLAGEN SET HAUPTTEXT = REPLACE(HAUPTTEXT, 'TARVO Reisen GmbH', 'TARVO Neuland GmbH') "
      "WHERE NAME = 'webformular'");
  auto doc = Report(json);
  ASSERT_EQ(doc.first, 200) << doc.second;
  EXPECT_NE(ServerLog().find(Started(first)), std::string::npos);
  EXPECT_NE(PdfText(doc.second).find("TARVO Neuland GmbH"), std::string::npos);

  // The log levels change while the next worker waits: it is replaced,
  // and so is the zygote that forked it.
  const int second = WaitingPid();
  ASSERT_NE(second, 0);
  const int zygote = setup_->Spooler().ZygotePid();
  ASSERT_NE(zygote, 0);
  EXPECT_EQ(ParentOf(second), zygote);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a time stamp of its own
  WriteIni("ERRORLOG=JA\r\n");
  const size_t before = WorkerLog().size();
  doc = Report(json);
  ASSERT_EQ(doc.first, 200) << doc.second;
  const std::string log = ServerLog();
  EXPECT_EQ(log.find(Started(second)), std::string::npos);
  EXPECT_NE(log.find("Starting tarvoreport.exe for the job: poolIndex=0: tarvoserver.ini or tarvoreport changed"),
            std::string::npos);
  EXPECT_FALSE(ProcessAlive(second));
  // Trace lines are off for that job.
  EXPECT_EQ(WorkerLog().substr(before).find("Loading Print Parameters"), std::string::npos);
  const int newZygote = setup_->Spooler().ZygotePid();
  EXPECT_NE(newZygote, 0);
  EXPECT_NE(newZygote, zygote);
  EXPECT_TRUE(Reaped(zygote));
  EXPECT_NE(log.find("Starting a new tarvoreport.exe zygote: tarvoserver.ini or tarvoreport changed"),
            std::string::npos);
  EXPECT_EQ(ParentOf(WaitingPid()), newZygote);

  // A new program file (an update) gets a new zygote as well.
  const fs::path program = setup_->Folder() / "tarvoreport";
  fs::last_write_time(program, fs::last_write_time(program) + std::chrono::seconds(5));
  EXPECT_EQ(Report(json).first, 200);
  EXPECT_NE(setup_->Spooler().ZygotePid(), newZygote);
  EXPECT_TRUE(Reaped(newZygote));
  setup_->Db().Execute(
      "UPDATE VORLAGEN SET HAUPTTEXT = REPLACE(HAUPTTEXT, 'TARVO Neuland GmbH', 'TARVO Reisen GmbH') "
      "WHERE NAME = 'webformular'");
}

TEST_F(SpoolVorstart, AWorkerThatDiesOrEndsWhileWaitingCostsTheJobNothing) {
  const std::string json = SpoolSetup::DemoBody("pdf", "200140");
  // Killed from outside.
  const int killed = WaitingPid();
  ASSERT_NE(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  auto doc = Report(json);
  ASSERT_EQ(doc.first, 200) << doc.second;
  // Its status came from the zygote that reaped it, and the job's worker
  // was forked at once instead of started.
  const std::string forkedAfterKill = "Forking tarvoreport.exe for the job: poolIndex=0: waiting tarvoreport.exe [" +
                                      std::to_string(killed) + "] ended (ExitCode=137)";
  std::string log = ServerLog();
  ASSERT_NE(log.find(forkedAfterKill), std::string::npos) << log;
  EXPECT_EQ(After(log, forkedAfterKill).find("Starting tarvoreport.exe for the job"), std::string::npos);
  EXPECT_NE(After(log, forkedAfterKill).find("Process tarvoreport.exe started: hProcess="), std::string::npos);
  EXPECT_EQ(log.find(Started(killed)), std::string::npos);

  // Idle too long: it ends by itself, and the next job gets a worker forked
  // for it.
  setup_->Spooler().SetWaitingWorkerIdle(std::chrono::seconds(1));
  Restart();
  const int idle = WaitingPid();
  ASSERT_NE(idle, 0);
  // It is reaped as soon as it ends, not only when the next job comes.
  EXPECT_TRUE(WaitFor([&] { return Reaped(idle); }, std::chrono::seconds(20)));
  doc = Report(json);
  ASSERT_EQ(doc.first, 200) << doc.second;
  const std::string forkedAfterIdle = "Forking tarvoreport.exe for the job: poolIndex=0: waiting tarvoreport.exe [" +
                                      std::to_string(idle) + "] reached its idle time";
  log = ServerLog();
  ASSERT_NE(log.find(forkedAfterIdle), std::string::npos) << log;
  EXPECT_EQ(After(log, forkedAfterIdle).find("Starting tarvoreport.exe for the job"), std::string::npos);
  EXPECT_NE(setup_->Spooler().WaitingWorkerPid(0), 0);

  // The same for a waiting worker started without a zygote (this program
  // cannot be one): the spooler reaps it itself.
  setup_->ScriptWorker(
      "[ \"$1\" = --ZYGOTE ] && exit 3\n"
      "echo READY >&0; sleep 1");
  Restart();
  const int started = WaitingPid();
  ASSERT_NE(started, 0);
  EXPECT_EQ(ParentOf(started), ::getpid());
  EXPECT_TRUE(WaitFor([&] { return Reaped(started); }, std::chrono::seconds(20)));
  setup_->RealWorker();
}

TEST_F(SpoolVorstart, AKilledZygoteCostsNoJobAndIsStartedAgain) {
  const std::string json = SpoolSetup::DemoBody("pdf", "200140");
  const int zygote = setup_->Spooler().ZygotePid();
  ASSERT_NE(zygote, 0);
  const int waiting = WaitingPid();
  ASSERT_NE(waiting, 0);
  EXPECT_EQ(ParentOf(waiting), zygote);
  ASSERT_EQ(::kill(zygote, SIGKILL), 0);

  // Seen, reaped and logged at once, and a new one runs.
  int next = 0;
  EXPECT_TRUE(WaitFor([&] {
    next = setup_->Spooler().ZygotePid();
    return next != 0 && next != zygote;
  }));
  EXPECT_TRUE(Reaped(zygote));
  EXPECT_NE(ServerLog().find("ERROR | tarvoreport.exe zygote [" + std::to_string(zygote) + "] ended (ExitCode=137)"),
            std::string::npos);

  // The worker it had forked lives on and takes the job.
  auto doc = Report(json);
  ASSERT_EQ(doc.first, 200) << doc.second;
  EXPECT_NE(ServerLog().find(Started(waiting)), std::string::npos);
  // The slot's next worker comes from the new zygote.
  const int second = WaitingPid();
  ASSERT_NE(second, 0);
  EXPECT_EQ(ParentOf(second), next);
  doc = Report(json);
  ASSERT_EQ(doc.first, 200) << doc.second;
  EXPECT_NE(ServerLog().find(Started(second)), std::string::npos);
}

TEST_F(SpoolVorstart, ADeadAttachmentUnderAWaitingWorkerIsReopenedForTheJob) {
  const int pid = WaitingPid();
  ASSERT_NE(pid, 0);
  db::TIBRDATABASE admin;
  admin.SetDatabaseName(setup_->Database());
  // While it waits, its attachment holds no transaction (one left open
  // would hold back the database's garbage collection for the whole wait).
  db::TIBRQuery open(admin);
  open.SetSQL(
      "SELECT A.MON$ATTACHMENT_ID, (SELECT COUNT(*) FROM MON$TRANSACTIONS T WHERE T.MON$ATTACHMENT_ID = "
      "A.MON$ATTACHMENT_ID) FROM MON$ATTACHMENTS A WHERE A.MON$REMOTE_PID = " +
      std::to_string(pid));
  // (It may still be getting ready, with the transaction of its
  // preparation, when its process id is known.)
  EXPECT_TRUE(WaitFor(
      [&] {
        open.Open();
        const bool waitingWithout = !open.Eof() && open.AsInteger(1) == 0;
        admin.Commit();
        return waitingWithout;
      },
      std::chrono::seconds(10)));
  // Its attachment ended by the database server, as after a restart.
  db::TIBRQuery q(admin);
  q.SetSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " + std::to_string(pid));
  EXPECT_TRUE(WaitFor([&] {
    q.ExecSQL();
    const bool gone = q.RowsAffected() > 0;
    admin.Commit();
    return gone;
  }));
  admin.Close();
  const auto doc = Report(SpoolSetup::DemoBody("pdf", "200140"));
  ASSERT_EQ(doc.first, 200) << doc.second;
  EXPECT_NE(ServerLog().find(Started(pid)), std::string::npos) << ServerLog();
  EXPECT_NE(WorkerLog().find("Database attachment lost while waiting, attaching anew"), std::string::npos)
      << WorkerLog();
}

TEST_F(SpoolVorstart, AWorkerThatCannotGetReadyLeavesTheJobToAColdOne) {
  // The database cannot be reached: the waiting worker says why and ends;
  // the job's own worker fails as it always did, and the slot stays usable.
  WriteIni("ERRORLOG=JA\r\nDEBUGLOG=JA\r\n", "localhost/3050:/nonexistent/tarvo.fdb");
  Restart();
  auto doc = Report(SpoolSetup::DemoBody("pdf", "200140"));
  // The 950 text carries the worker's reason in brackets.
  EXPECT_EQ(doc.first, 950);
  EXPECT_EQ(doc.second.rfind(std::string(kReportFailed) + " [", 0), 0u) << doc.second;
  EXPECT_NE(doc.second.find("/nonexistent/tarvo.fdb"), std::string::npos) << doc.second;
  const std::string log = ServerLog();
  EXPECT_NE(log.find("ERROR | Starting tarvoreport.exe for the job: poolIndex=0: tarvoreport.exe ["),
            std::string::npos);
  EXPECT_NE(log.find("could not get ready"), std::string::npos);
  EXPECT_NE(WorkerLog().find("Not ready for a job: "), std::string::npos);

  WriteIni("");
  doc = Report(SpoolSetup::DemoBody("pdf", "200140"));
  EXPECT_EQ(doc.first, 200) << doc.second;
}

TEST_F(SpoolVorstart, AHangingJobOfAWaitingWorkerIsKilledAtTheTimeout) {
  // A worker that does get ready and takes its job, then hangs with it;
  // as a zygote it ends at once, so that the waiting worker is started
  // the usual way.
  setup_->ScriptWorker(
      "[ \"$1\" = --ZYGOTE ] && exit 3\n"
      "echo READY >&0; read -r word; echo OK >&0; sleep 30");
  Restart();
  Konfiguration().FReportTimeout = 2;
  const int pid = WaitingPid();
  ASSERT_NE(pid, 0);
  const auto doc = Report(SpoolSetup::DemoBody("pdf", "1"));
  EXPECT_EQ(doc, std::make_pair(950, std::string(kReportFailed)));
  const std::string log = After(ServerLog(), Started(pid));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("Timeout: Cancelling report..."), std::string::npos);
  EXPECT_FALSE(ProcessAlive(pid));
  // The zygote's end, and why the waiting worker was started without one.
  const std::string all = ServerLog();
  EXPECT_NE(all.find("ERROR | tarvoreport.exe zygote ["), std::string::npos);
  EXPECT_NE(all.find("] ended (ExitCode=3)"), std::string::npos);
  EXPECT_NE(all.find("Starting waiting tarvoreport.exe without a zygote: poolIndex=0"), std::string::npos);

  // The slot goes on with the next waiting worker.
  setup_->RealWorker();
  Konfiguration().FReportTimeout = 30;
  Restart();
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "200140")).first, 200);
}

TEST_F(SpoolVorstart, AHangingJobOfAForkedWorkerIsKilledAtTheTimeout) {
  // The template's script never ends: the worker the zygote forked runs
  // its job until the server kills it through its pidfd.
  setup_->Db().Execute(
      "UPDATE VORLAGEN SET HAUPTTEXT = REPLACE(HAUPTTEXT, '<script>', '<script>while true do end ') "
      "WHERE NAME = 'webformular'");
  Konfiguration().FReportTimeout = 2;
  const int pid = WaitingPid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(ParentOf(pid), setup_->Spooler().ZygotePid());
  const auto doc = Report(SpoolSetup::DemoBody("pdf", "200140"));
  setup_->Db().Execute(
      "UPDATE VORLAGEN SET HAUPTTEXT = REPLACE(HAUPTTEXT, '<script>while true do end ', '<script>') "
      "WHERE NAME = 'webformular'");
  Konfiguration().FReportTimeout = 30;
  EXPECT_EQ(doc, std::make_pair(950, std::string(kReportFailed)));
  const std::string log = After(ServerLog(), Started(pid));
  EXPECT_NE(log.find("Timeout: Cancelling report..."), std::string::npos);
  // Its status came from the zygote, which reaped it.
  EXPECT_NE(log.find("Waiting for tarvoreport.exe: hProcess=" + std::to_string(pid) + ", ExitCode=137"),
            std::string::npos)
      << log;
  EXPECT_TRUE(WaitFor([&] { return Reaped(pid); }));
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "200140")).first, 200);
}

TEST_F(SpoolVorstart, WaitingWorkersOnlyForFreeSlotsAndNoneWithNein) {
  Konfiguration().FReportPool = 3;
  Restart();
  // Three waiting workers, forked by the zygote.
  const int zygote = setup_->Spooler().ZygotePid();
  EXPECT_NE(zygote, 0);
  EXPECT_TRUE(WaitFor([&] { return CountChildProcesses("tarvoreport", zygote) == 3; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(WaitFor([&] { return setup_->Spooler().WaitingWorkerPid(i) != 0; }));
  // The window's figures count jobs, not waiting workers.
  EXPECT_EQ(setup_->Spooler().BusySlots(), 0);
  EXPECT_EQ(setup_->Spooler().TotalJobs(), 0);

  // A job never has more than the pool's processes around it.
  int most = 0;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most, CountChildProcesses("tarvoreport", zygote));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "200140")).first, 200);
  done = true;
  sampler.join();
  EXPECT_LE(most, 3);

  setup_->Spooler().StopSpooler();
  EXPECT_EQ(CountChildProcesses("tarvoreport"), 0);

  // NEIN: nothing waits, every job starts its own worker.
  Konfiguration().ReportVorstart = false;
  setup_->Spooler().StartSpooler();
  EXPECT_EQ(CountChildProcesses("tarvoreport"), 0);
  EXPECT_EQ(setup_->Spooler().WaitingWorkerPid(0), 0);
  EXPECT_EQ(setup_->Spooler().ZygotePid(), 0);
  const size_t mark = ServerLog().size();
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "200140")).first, 200);
  EXPECT_EQ(setup_->Spooler().WaitingWorkerPid(0), 0);
  EXPECT_EQ(CountChildProcesses("tarvoreport"), 0);

  EXPECT_EQ(ServerLog().substr(mark).find("Starting tarvoreport.exe for the job"), std::string::npos);

  // Switched off while the spooler runs: the waiting worker is not used,
  // and the zygote ends after the job.
  Konfiguration().ReportVorstart = true;
  Restart();
  ASSERT_NE(WaitingPid(), 0);
  Konfiguration().ReportVorstart = false;
  EXPECT_EQ(Report(SpoolSetup::DemoBody("pdf", "200140")).first, 200);
  EXPECT_NE(ServerLog().find("Starting tarvoreport.exe for the job: poolIndex=0: REPORT-VORSTART=NEIN"),
            std::string::npos);
  EXPECT_EQ(setup_->Spooler().ZygotePid(), 0);
  EXPECT_EQ(CountChildProcesses("tarvoreport"), 0);
}

}  // namespace
}  // namespace tarvo::testing_spool
