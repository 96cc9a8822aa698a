// The report spooler without HTTP: the job text and hash, the reading of
// the request, the choice of slot and the limits, a stop while jobs hold
// tickets, and the run in a slot with small fake workers (shell scripts
// placed as "tarvoreport" in a program folder of their own).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "common/testing/TestFiles.h"
#include "server/web/BodyReader.h"
#include "server/spool/Spooler.h"
#include "server/protocol/Token.h"
#include "server/web/WebReport.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::ReadFile;

TReportJob Job(std::string bereich, std::string nr = {}, std::vector<std::pair<std::string, std::string>> params = {}) {
  TReportJob job;
  job.Bereich = std::move(bereich);
  job.Art = "ART";
  job.Name = "NAME";
  job.Nr = std::move(nr);
  job.Params = std::move(params);
  return job;
}

TEST(ReportJobText, LinesCacheFlagAndHash) {
  TReportJob a;
  a.Bereich = "T-TOURISTIK";
  a.Art = "BESTAETIGUNG";
  a.Name = "WEBFORMULAR";
  a.Format = "pdf";
  a.Nr = "200140";
  a.BuildJobText();
  EXPECT_EQ(a.Text,
            "BEREICH=T-TOURISTIK\r\nART=BESTAETIGUNG\r\nNAME=WEBFORMULAR\r\nFORMAT=pdf\r\nPARAM__NR=200140\r\n"
            "PARAM_NR=200140\r\n");
  EXPECT_EQ(a.Hash, "FEC3C1A7D822A1A103F9BBADF679D0B208B434D5");
  EXPECT_FALSE(a.Cache);

  // No record number: both lines end in =0; the cache member gives no line
  // and its name and value are compared ignoring case; characters outside
  // ASCII count as one '?' each for the hash.
  TReportJob b;
  b.Bereich = "A";
  b.Art = "B";
  b.Name = "C";
  b.Params = {{"x-qx-report-cache", "ja"},
              {"Gruss",
               "Gr\xC3\xBC\xC3\x9F"
               "e"}};
  b.BuildJobText();
  EXPECT_EQ(b.Text,
            "BEREICH=A\r\nART=B\r\nNAME=C\r\nFORMAT=html\r\nPARAM__NR=0\r\nPARAM_NR=0\r\nPARAM_Gruss=Gr\xC3\xBC\xC3\x9F"
            "e\r\n");
  EXPECT_TRUE(b.Cache);
  EXPECT_EQ(b.Hash, "62D84BCCC56719E7B74E12252FD7894EBF09F988");

  TReportJob c = b;
  c.Params[0].second = "NEIN";
  c.BuildJobText();
  EXPECT_FALSE(c.Cache);
  EXPECT_EQ(c.Hash, b.Hash);  // the cache member is not part of the job
}

TEST(ReportBody, MembersInOrder) {
  const std::string token = EncryptValue("4711");
  struct Case {
    std::string json;
    std::string bereich, art, name, format, nr;
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {R"({"bereich":"t-touristik","art":"Best","name":"WebFormular","format":"PDF","params":{}})",
       "T-TOURISTIK",
       "BEST",
       "WEBFORMULAR",
       "pdf",
       "",
       {}},
      {R"({"bereich":"a","params":{"nr":42}})", "A", "", "", "html", "42", {}},
      {R"({"id":")" + token + R"(","params":{"nr":"42","Kunde":"x"}})", "", "", "", "html", "4711", {{"Kunde", "x"}}},
      {R"({"id":"%%kaputt","params":{"nr":"42"}})", "", "", "", "html", "42", {}},
      // Nothing after "params" is read.
      {R"({"art":"k","params":{"a":true,"b":1.50},"bereich":"spaet","name":"x"})",
       "",
       "K",
       "",
       "html",
       "",
       {{"a", "true"}, {"b", "1.50"}}},
      // Nested values of other members are passed over.
      {R"({"extra":{"bereich":"nein"},"liste":[1,[2]],"name":"n","params":{}})", "", "", "N", "html", "", {}},
  };
  for (const auto& c : cases) {
    const TReportJob job = ReadReportBody(c.json);
    EXPECT_EQ(job.Bereich, c.bereich) << c.json;
    EXPECT_EQ(job.Art, c.art) << c.json;
    EXPECT_EQ(job.Name, c.name) << c.json;
    EXPECT_EQ(job.Format, c.format) << c.json;
    EXPECT_EQ(job.Nr, c.nr) << c.json;
    EXPECT_EQ(job.Params, c.params) << c.json;
  }
  for (const std::string bad : {"", "[]", "{\"params\":{\"a\":1,\"a\":2}}", "{\"params\":{\"nr\":1,\"nr\":2}}",
                                "{\"params\":[]}", "{\"params\":\"x\"}", "{\"params\":{\"a\":{}}}", "{\"name\":"}) {
    EXPECT_THROW(ReadReportBody(bad), EBadRequest) << bad;
  }
}

// A spooler on its own context with pool and limit set.
class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {Konfiguration().FReportPool.get(), Konfiguration().FReportJobs.get(),
              Konfiguration().FReportTimeout.get()};
    Konfiguration().FReportPool = 2;
    Konfiguration().FReportJobs = 3;
    Konfiguration().FReportTimeout = 30;
    // The workers here are scripts that do not wait for their job; workers
    // started ahead of the job are tested end to end (tests/spool).
    Konfiguration().ReportVorstart = false;
  }
  void TearDown() override {
    Konfiguration().FReportPool = saved_[0];
    Konfiguration().FReportJobs = saved_[1];
    Konfiguration().FReportTimeout = saved_[2];
    Konfiguration().ReportVorstart = true;
  }
  std::unique_ptr<TSlotTicket> Admit(TReportJob job, TReportJob* out = nullptr) {
    auto t = spooler_.Admit(job);
    if (out) *out = job;
    return t;
  }
  // Waits until `done` holds, at most a minute; returns whether it did.
  static bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static std::string Message(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::array<int, 3> saved_{};
  ServerContext context_;
  TSpooler spooler_{context_};
};

TEST_F(SpoolerTest, SlotsByLoadUpToTheLimit) {
  EXPECT_EQ(Message([&] { Admit(Job("A")); }), kReportUnavailableText);  // never started
  spooler_.StartSpooler();
  std::vector<std::unique_ptr<TSlotTicket>> held;
  std::vector<int> slots;
  for (int i = 0; i < 6; ++i) {
    held.push_back(Admit(Job("J" + std::to_string(i))));
    slots.push_back(held.back()->Index());
  }
  EXPECT_EQ(slots, (std::vector<int>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(spooler_.TotalJobs(), 6);
  EXPECT_EQ(Message([&] { Admit(Job("J6")); }), kReportLimitText);
  EXPECT_EQ(spooler_.TotalJobs(), 6);
  EXPECT_EQ(spooler_.SlotHashes(0).size(), 3u);

  // A freed place in slot 1 takes the next job even though slot 0 comes first.
  held[1].reset();
  EXPECT_EQ(Admit(Job("J7"))->Index(), 1);

  // An identical cached job joins its twin's slot beyond the limit; without
  // the cache flag the same job is refused.
  const auto cached = Job("A", "", {{"X-QX-REPORT-CACHE", "JA"}});
  held[0].reset();
  auto first = Admit(cached);
  ASSERT_EQ(first->Index(), 0);
  auto filler = Admit(Job("F"));  // slot 1 full again
  auto twin = Admit(cached);
  EXPECT_EQ(twin->Index(), 0);
  EXPECT_EQ(spooler_.SlotJobs(0), 4);
  EXPECT_EQ(Message([&] { Admit(Job("A")); }), kReportLimitText);

  held.clear();
  first.reset();
  filler.reset();
  twin.reset();
  EXPECT_EQ(spooler_.TotalJobs(), 0);
  EXPECT_EQ(spooler_.SlotJobs(0), 0);
  EXPECT_EQ(spooler_.SlotJobs(1), 0);
  EXPECT_TRUE(spooler_.SlotHashes(0).empty());
}

TEST_F(SpoolerTest, JobsOfADiscardedPoolLeaveTheNextPoolAlone) {
  spooler_.StartSpooler();
  auto old1 = Admit(Job("A"));
  auto old2 = Admit(Job("B"));
  spooler_.StopSpooler();
  EXPECT_EQ(spooler_.TotalJobs(), 0);
  EXPECT_EQ(Message([&] { Admit(Job("C")); }), kReportUnavailableText);
  spooler_.StopSpooler();  // already stopped: nothing happens

  Konfiguration().FReportPool = 1;
  spooler_.StartSpooler();
  EXPECT_EQ(spooler_.SlotCount(), 1);
  auto fresh = Admit(Job("D"));
  old1.reset();
  old2.reset();
  EXPECT_EQ(spooler_.TotalJobs(), 1);
  EXPECT_EQ(spooler_.SlotJobs(0), 1);
  EXPECT_EQ(spooler_.SlotHashes(0).size(), 1u);
  fresh.reset();
  EXPECT_EQ(spooler_.TotalJobs(), 0);

  // No slots at all: refused as unavailable.
  spooler_.StopSpooler();
  Konfiguration().FReportPool = 0;
  spooler_.StartSpooler();
  EXPECT_EQ(Message([&] { Admit(Job("E")); }), kReportUnavailableText);
}

// Fake workers in a program folder of their own.
class SpoolerRunTest : public SpoolerTest {
 protected:
  void SetUp() override {
    SpoolerTest::SetUp();
    dir_ = fs::temp_directory_path() / ("tarvo-spool-unit-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    spooler_.SetProgramFolder(dir_.string());
    Konfiguration().FReportPool = 1;
    spooler_.StartSpooler();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SpoolerTest::TearDown();
  }
  // A worker script: `body` runs with $DIR the folder and $N the slot.
  void Worker(const std::string& body) {
    const fs::path p = dir_ / "tarvoreport";
    std::ofstream(p) << "#!/bin/sh\nDIR=$(dirname \"$0\")\nN=${2#--POOL=}\necho run >> \"$DIR/runs\"\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Run(const TReportJob& job) {
    TReportJob admitted = job;
    auto ticket = spooler_.Admit(admitted);
    return spooler_.Execute(*ticket, admitted, nullptr, nullptr);
  }
  int Runs() {
    std::ifstream f(dir_ / "runs");
    int n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
  }
  fs::path dir_;
};

TEST_F(SpoolerRunTest, WorkerOutputJobFileAndArguments) {
  Worker(
      "printf '%s %s|' \"$1\" \"$2\" > \"$DIR/tarvoreport$N.pdf\"; cat \"$DIR/tarvoreport$N.ini\" >> "
      "\"$DIR/tarvoreport$N.pdf\"");
  auto job = Job("GR\xC3\x9C\xC3\x9F", "7", {{"Name", "M\xC3\xBCller"}});
  const std::string bytes = Run(job);
  // The job file is Windows-1252 with CR LF.
  EXPECT_EQ(bytes,
            "--WEB --POOL=0|BEREICH=GR\xDC\xDF\r\nART=ART\r\nNAME=NAME\r\nFORMAT=html\r\nPARAM__NR=7\r\nPARAM_NR=7\r\n"
            "PARAM_Name=M\xFCller\r\n");
  // Without the cache flag the output stays until the slot's next job.
  EXPECT_TRUE(fs::exists(dir_ / "tarvoreport0.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "cache"));
  EXPECT_EQ(spooler_.TotalJobs(), 0);
}

TEST_F(SpoolerRunTest, EveryLockUseHasItsFourTraceLinesOfOneTraceId) {
  const std::string logFile = (dir_ / "tarvoserver.log").string();
  TDXLogger::Initialize(logFile);
  Konfiguration().TraceLog = true;
  spooler_.StopSpooler();
  spooler_.StartSpooler();
  Worker("echo ok > \"$DIR/tarvoreport$N.pdf\"");
  EXPECT_EQ(Run(Job("A")), "ok\n");
  // A refused admission uses the lock all the same.
  Konfiguration().FReportJobs = 1;
  auto held = Admit(Job("B"));
  EXPECT_EQ(Message([&] { Admit(Job("C")); }), kReportLimitText);
  held.reset();
  Konfiguration().TraceLog = false;
  TDXLogger::Finalize();  // every line is in the file

  // Lines of each trace id, in the order written.
  const std::regex traced(R"((\{[0-9A-F-]{36}\}) \| (.*Critical Section.*)\r)");
  std::map<std::string, std::vector<std::string>> byId;
  std::vector<std::string> ids;
  std::istringstream in(tarvo::testing::ReadFile(logFile));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, traced)) continue;
    if (byId[m[1]].empty()) ids.push_back(m[1]);
    byId[m[1]].push_back(m[2]);
  }
  auto spooler = [](const std::string& suffix) {
    return std::vector<std::string>{
        "Enter Spooler Critical Section (Request)" + suffix, "Enter Spooler Critical Section (Success)" + suffix,
        "Leave Spooler Critical Section (Request)" + suffix, "Leave Spooler Critical Section (Success)" + suffix};
  };
  const std::vector<std::string> slot = {
      "Enter Critical Section (Request): Report Pool: poolIndex=0, poolJobs=1, totalJobs=1",
      "Enter Critical Section (Success): Report Pool", "Leave Critical Section (Request): Report Pool",
      "Leave Critical Section (Success): Report Pool"};
  // Stop (starting takes no lock); the job: admission, its slot lock (taken before and given
  // back within its other uses), the check in the slot, the release; then
  // admission of B, the refusal of C, the release of B.
  const std::vector<std::vector<std::string>> expected = {spooler(": Stopping"), spooler(""), slot,        spooler(""),
                                                          spooler(""),           spooler(""), spooler(""), spooler("")};
  ASSERT_EQ(ids.size(), expected.size()) << tarvo::testing::ReadFile(logFile);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(byId[ids[i]], expected[i]) << "lock use " << i;
}

TEST_F(SpoolerRunTest, FailingWorkersReleaseTheSlot) {
  Konfiguration().FReportTimeout = 1;
  const std::string fail = "Reportfehler: bereich=A, art=ART, name=NAME";
  struct Case {
    const char* what;
    std::string script;  // empty: no worker in the folder
    std::string message;
  } cases[] = {
      {"exits without output", "exit 3", fail + " [Der Druckprozess endete mit dem Code 3]"},
      {"crashes", "kill -SEGV $$", fail + " [Der Druckprozess wurde durch das Signal 11 beendet]"},
      // Without the deadline it would answer "late".
      {"hangs past the deadline", "sleep 30; echo late > \"$DIR/tarvoreport$N.pdf\"", fail},
      {"is killed from outside", "kill -KILL $$", fail + " [Der Druckprozess wurde durch das Signal 9 beendet]"},
      {"is missing", "", "Ausf\xC3\xBChrung des Druckprozesses fehlgeschlagen: bereich=A, art=ART, name=NAME"},
      {"writes nothing (the old output is deleted first)", "exit 0",
       fail + " [Der Druckprozess hat keine Ausgabedatei geschrieben]"},
      {"writes its reason", "printf 'Kein Datensatz\\r\\nf\xC3\xBCr NR=7\\n' > \"$DIR/tarvoreport$N.err\"",
       fail + " [Kein Datensatz  f\xC3\xBCr NR=7]"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / "tarvoreport0.pdf") << "old output";
    fs::remove(dir_ / "tarvoreport");
    if (!c.script.empty()) Worker(c.script);
    EXPECT_EQ(Message([&] { Run(Job("A")); }), c.message) << c.what;
    EXPECT_EQ(spooler_.TotalJobs(), 0) << c.what;
    // The next job of the slot runs, without the last one's reason.
    Worker("echo ok > \"$DIR/tarvoreport$N.pdf\"");
    EXPECT_EQ(Run(Job("B")), "ok\n") << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "tarvoreport0.err")) << c.what;
  }
}

// An old output (or reason) the slot cannot remove: the job fails before
// any worker starts, instead of being answered with another job's document.
// A non-empty folder of that name stays whoever runs the test.
TEST_F(SpoolerRunTest, AnOldOutputThatCannotBeRemovedFailsBeforeTheWorker) {
  Worker("exit 0");  // would leave the old file as "its" result
  for (const char* name : {"tarvoreport0.pdf", "tarvoreport0.err"}) {
    fs::create_directories(dir_ / name / "inhalt");
    const std::string message = Message([&] { Run(Job("A")); });
    EXPECT_EQ(message.rfind("Reportfehler: bereich=A, art=ART, name=NAME [Die alte ", 0), 0u) << message;
    EXPECT_NE(message.find((dir_ / name).string() + " kann nicht gel\xC3\xB6scht werden: "), std::string::npos)
        << message;
    EXPECT_EQ(Runs(), 0) << name;
    EXPECT_EQ(spooler_.TotalJobs(), 0);
    fs::remove_all(dir_ / name);
  }
  // A cached result is the job's own: it is answered all the same.
  const auto cached = Job("A", "1", {{"X-QX-REPORT-CACHE", "JA"}});
  Worker("echo doc > \"$DIR/tarvoreport$N.pdf\"");
  EXPECT_EQ(Run(cached), "doc\n");
  fs::create_directories(dir_ / "tarvoreport0.pdf" / "inhalt");
  EXPECT_EQ(Run(cached), "doc\n");
  EXPECT_EQ(Runs(), 1);
}

TEST_F(SpoolerRunTest, CachedResultsAndAFailedMove) {
  Worker("echo doc-$(wc -l < \"$DIR/runs\") > \"$DIR/tarvoreport$N.pdf\"");
  const auto cached = Job("A", "1", {{"X-QX-REPORT-CACHE", "JA"}});
  const std::string first = Run(cached);
  EXPECT_EQ(first, "doc-1\n");
  TReportJob built = cached;
  built.BuildJobText();
  EXPECT_EQ(ReadFile(dir_ / "cache" / (built.Hash + ".pdf")), first);
  EXPECT_FALSE(fs::exists(dir_ / "tarvoreport0.pdf"));
  EXPECT_EQ(Run(cached), first);
  EXPECT_EQ(Runs(), 1);

  // Without the flag the worker runs again.
  EXPECT_EQ(Run(Job("A", "1")), "doc-2\n");

  // The cache folder cannot be made: the result is still answered.
  fs::remove_all(dir_ / "cache");
  std::ofstream(dir_ / "cache") << "not a folder";
  EXPECT_EQ(Run(cached), "doc-3\n");
  EXPECT_EQ(spooler_.TotalJobs(), 0);
}

TEST_F(SpoolerRunTest, IdenticalCachedJobsAtOnceRunOneWorker) {
  Worker("sleep 0.3; echo doc-$(wc -l < \"$DIR/runs\") > \"$DIR/tarvoreport$N.pdf\"");
  Konfiguration().FReportPool = 2;
  spooler_.StopSpooler();
  spooler_.StartSpooler();
  const auto cached = Job("A", "1", {{"X-QX-REPORT-CACHE", "JA"}});
  std::string a, b;
  std::thread t1([&] { a = Run(cached); });
  // The second is admitted once the first is.
  EXPECT_TRUE(WaitFor([&] { return spooler_.TotalJobs() >= 1; }));
  std::thread t2([&] { b = Run(cached); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "doc-1\n");
  EXPECT_EQ(b, a);
  EXPECT_EQ(Runs(), 1);
}

TEST_F(SpoolerRunTest, StopWhileAJobRuns) {
  // The worker ends once the test creates "go" (REPORT-TIMEOUT bounds it).
  Worker("while [ ! -e \"$DIR/go\" ]; do sleep 0.02; done; echo late > \"$DIR/tarvoreport$N.pdf\"");
  std::string running, waiting;
  std::thread t1([&] { running = Message([&] { running = Run(Job("A")); }); });
  EXPECT_TRUE(WaitFor([&] { return Runs() == 1; }));  // the worker runs
  std::thread t2([&] { waiting = Message([&] { Run(Job("B")); }); });
  EXPECT_TRUE(WaitFor([&] { return spooler_.TotalJobs() == 2; }));  // and B waits for the slot
  spooler_.StopSpooler();
  spooler_.StartSpooler();
  TReportJob admitted = Job("C");
  auto fresh = spooler_.Admit(admitted);
  std::ofstream(dir_ / "go") << "go";
  t1.join();
  t2.join();
  EXPECT_EQ(running, "(no error)");  // the running job finished
  EXPECT_EQ(waiting, kReportUnavailableText);
  EXPECT_EQ(spooler_.TotalJobs(), 1);
  EXPECT_EQ(spooler_.SlotHashes(0), std::vector<std::string>{admitted.Hash});
  // The new pool's job runs in slot 0 after the old one let go of it.
  Worker("echo new > \"$DIR/tarvoreport$N.pdf\"");
  EXPECT_EQ(spooler_.Execute(*fresh, admitted, nullptr, nullptr), "new\n");
  fresh.reset();
  EXPECT_EQ(spooler_.TotalJobs(), 0);
}

}  // namespace
}  // namespace tarvo::server
