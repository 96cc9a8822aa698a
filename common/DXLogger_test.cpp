/*
 * Tests of the log writer, driven through its public calls. Each fixture test starts the
 * process-wide logger on a file in a fresh temporary folder, sets the four configuration switches,
 * and logs through TLevelLogger or TDXLogger::Log. It then reads the file either after Finalize,
 * which joins the writer so every earlier line is on disk, or by polling with WaitFor and
 * WaitForRounds while the writer still runs. TearDown always finalizes, so a test that stops
 * midway leaves no running writer for the next one.
 */
#include "common/DXLogger.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/testing/TestFiles.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::testing::ReadFile;

// Each test gets its own log file and the four switches off; the logger is
// shut down afterwards whatever the test did.
class LogWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-log-XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer in place and returns null on failure; the ASSERT
    // ends SetUp before dir_ would be taken from an unchanged pattern.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/x.log";
    // The switches live in the process-wide configuration, so each test starts with them off,
    // whatever an earlier test left behind.
    SetSwitches(false, false, false, false);
  }
  void TearDown() override {
    // With no logger running, Finalize only sets the terminating flag and deletes a null pointer,
    // so this is harmless after a test that already finalized.
    TDXLogger::Finalize();
    SetSwitches(false, false, false, false);
    fs::remove_all(dir_);
  }
  static void SetSwitches(bool error, bool info, bool trace, bool debug) {
    Konfiguration().ErrorLog = error;
    Konfiguration().InfoLog = info;
    Konfiguration().TraceLog = trace;
    Konfiguration().DebugLog = debug;
  }
  // True once `text` is in the file; the writer runs every 100 ms.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Polls every 10 ms, ten times per writer round of 100 ms.
      if (ReadFile(file_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // True once the running writer has finished `rounds` rounds.
  static bool WaitForRounds(uint64_t rounds, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Instance() raises db::EAbort when no logger runs, so call this only between Initialize and
    // Finalize.
    while (TDXLogger::Instance().WriterRounds() < rounds) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::string dir_;
  std::string file_;
  TLevelLogger log_;
};

TEST_F(LogWriter, SwitchesAreCumulativeLevels) {
  struct Case {
    const char* name;
    bool error, info, trace, debug;
    const char* expected;  // first letters of the prefixes that appear
  } cases[] = {
      {"all off", false, false, false, false, ""},     {"ERRORLOG", true, false, false, false, "E"},
      {"INFOLOG", false, true, false, false, "EI"},    {"TRACELOG", false, false, true, false, "EIT"},
      {"DEBUGLOG", false, false, false, true, "EITD"}, {"ERRORLOG and TRACELOG", true, false, true, false, "EIT"},
  };
  // Each case starts a new logger on a removed file, so text from an earlier case cannot count;
  // Initialize after Finalize starts a new logger.
  for (const auto& c : cases) {
    fs::remove(file_);
    TDXLogger::Initialize(file_);
    // Setting the switches after Initialize works because each level method reads them at the
    // call.
    SetSwitches(c.error, c.info, c.trace, c.debug);
    log_.LogError("e");
    log_.LogInfo("i");
    log_.LogTrace("t");
    log_.LogDebug("d");
    TDXLogger::Finalize();
    const std::string text = ReadFile(file_);
    std::string seen;
    if (text.find(" | ERROR | e\r\n") != std::string::npos) seen += 'E';
    if (text.find(" | INFO  | i\r\n") != std::string::npos) seen += 'I';
    if (text.find(" | TRACE | t\r\n") != std::string::npos) seen += 'T';
    if (text.find(" | DEBUG | d\r\n") != std::string::npos) seen += 'D';
    EXPECT_EQ(seen, c.expected) << c.name;
    // With every switch off nothing is buffered, each round's batch is empty, WriteBatch never
    // runs, and the file is never created.
    if (seen.empty()) {
      EXPECT_FALSE(fs::exists(file_)) << c.name;
    }
  }
}

TEST_F(LogWriter, SwitchChangeTakesEffectWithTheNextCall) {
  TDXLogger::Initialize(file_);
  // Logged with every switch off, so Emit returns before TDXLogger::Log is reached.
  log_.LogError("vorher");
  SetSwitches(true, false, false, false);
  log_.LogError("nachher");
  SetSwitches(false, false, false, false);
  log_.LogError("wieder aus");
  TDXLogger::Finalize();
  const std::string text = ReadFile(file_);
  EXPECT_EQ(text.find("vorher"), std::string::npos);
  EXPECT_NE(text.find("nachher"), std::string::npos);
  EXPECT_EQ(text.find("wieder aus"), std::string::npos);
}

TEST_F(LogWriter, LineFormatEncodingAndLineBreaks) {
  TDXLogger::Initialize(file_);
  SetSwitches(true, false, false, false);
  log_.LogError(
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xE2\x9C\x93");  // ü ß € and a check mark
  TDXLogger::Log("zwei\r\nZeilen");
  TDXLogger::Finalize();
  const std::string text = ReadFile(file_);
  // The 23-character stamp plus " | " is 26 characters, hence substr(26) below; the regex expects
  // ':' between the time fields, so it relies on the locale's time separator being ':'.
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \| )");
  const auto first = text.find("\r\n");
  ASSERT_NE(first, std::string::npos);
  const std::string line1 = text.substr(0, first);
  ASSERT_TRUE(std::regex_search(line1, stamp, std::regex_constants::match_continuous)) << line1;
  // Utf8ToCp1252 turns each of the two letters and the euro sign into one byte, and the check
  // mark, which Windows-1252 lacks, into '?'.
  EXPECT_EQ(line1.substr(26),
            "ERROR | Gr\xFC\xDF"
            "e \x80 ?");
  // The message's own line break stays; only its first line has a time stamp.
  const std::string rest = text.substr(first + 2);
  ASSERT_TRUE(std::regex_search(rest, stamp, std::regex_constants::match_continuous)) << rest;
  // TDXLogger::Log adds no level prefix, so the message follows the stamp directly.
  EXPECT_EQ(rest.substr(26), "zwei\r\nZeilen\r\n");

  // The time stamp is the local time of the call.
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char day[16];
  strftime(day, sizeof day, "%Y-%m-%d", &local);
  // The first ten characters of the stamp are the date, compared with the local date formatted by
  // strftime.
  EXPECT_EQ(line1.substr(0, 10), day);
}

TEST_F(LogWriter, WriterAppendsWhileTheProgramRuns) {
  // Content already in the file shows that the writer appends to it.
  std::ofstream(file_, std::ios::binary) << "alte Zeile\r\n";
  TDXLogger::Initialize(file_);
  TDXLogger::Log("erste");
  ASSERT_TRUE(WaitFor("erste"));
  TDXLogger::Log("zweite");
  ASSERT_TRUE(WaitFor("zweite"));
  const std::string text = ReadFile(file_);
  // rfind with position 0 is a starts-with test: the old line must still come first.
  EXPECT_EQ(text.rfind("alte Zeile\r\n", 0), 0u);  // appended, never truncated
  EXPECT_LT(text.find("erste"), text.find("zweite"));
}

TEST_F(LogWriter, UnwritableTargetDropsBatchesAndResumes) {
  struct Blocker {
    const char* name;
    void (*block)(const std::string& dir, const std::string& file);
    void (*unblock)(const std::string& dir, const std::string& file);
  } blockers[] = {
      {"directory at the file's path", [](const std::string&, const std::string& f) { fs::create_directory(f); },
       [](const std::string&, const std::string& f) { fs::remove(f); }},
      {"folder missing", [](const std::string& d, const std::string&) { fs::remove_all(d); },
       [](const std::string& d, const std::string&) { fs::create_directory(d); }},
      // Root writes whatever the permissions say; a read-only file system
      // stops it as well.
      {"file that may not be written",
       [](const std::string& d, const std::string& f) {
         if (geteuid() == 0) {
           // An empty read-only tmpfs mounted over the folder hides its contents and refuses any
           // file creation, which also stops root.
           ASSERT_EQ(::mount("tmpfs", d.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0) << std::strerror(errno);
         } else {
           std::ofstream(f) << "";
           ASSERT_EQ(::chmod(f.c_str(), 0), 0);
         }
       },
       [](const std::string& d, const std::string& f) {
         // MNT_DETACH unmounts lazily, so it succeeds even if something still holds the mount.
         if (geteuid() == 0)
           ASSERT_EQ(::umount2(d.c_str(), MNT_DETACH), 0) << std::strerror(errno);
         else
           ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
       }},
  };
  for (const auto& b : blockers) {
    // remove_all, because the first blocker may have left a directory at the file's path.
    fs::remove_all(file_);
    fs::create_directories(dir_);
    TDXLogger::Initialize(file_);
    b.block(dir_, file_);
    // An ASSERT inside the lambda only returns from the lambda; HasFatalFailure carries that stop
    // out of the test.
    if (HasFatalFailure()) return;
    TDXLogger::Log(std::string("verloren ") + b.name);
    // Two finished rounds: the second began after the line was logged, so
    // the line has been taken and its write has failed.
    const uint64_t rounds = TDXLogger::Instance().WriterRounds();
    EXPECT_TRUE(WaitForRounds(rounds + 2)) << b.name;
    b.unblock(dir_, file_);
    if (HasFatalFailure()) return;
    TDXLogger::Log(std::string("wieder da ") + b.name);
    EXPECT_TRUE(WaitFor(std::string("wieder da ") + b.name)) << b.name;
    // The blocked line never appears: its batch was dropped, not kept for the next round.
    EXPECT_EQ(ReadFile(file_).find("verloren"), std::string::npos) << b.name;
    TDXLogger::Finalize();
  }
}

TEST_F(LogWriter, AfterShutDownNothingIsLoggedAndNothingRaised) {
  TDXLogger::Initialize(file_);
  SetSwitches(false, false, false, true);
  log_.LogDebug("vor dem Ende");
  TDXLogger::Finalize();
  // Lines logged before the shut-down are written by the writer's last round.
  EXPECT_NE(ReadFile(file_).find("vor dem Ende"), std::string::npos);

  try {
    // After Finalize the terminating flag is checked first, so the message is "Logger terminating"
    // and not "Logger not initialized".
    TDXLogger::Instance();
    ADD_FAILURE() << "Instance() after Finalize must raise";
  } catch (const db::EAbort& e) {
    EXPECT_STREQ(e.what(), "Logger terminating");
  }
  EXPECT_THROW(TDXLogger::Log("direkt"), db::EAbort);
  // The level methods swallow the EAbort that Log raises, inside Emit.
  EXPECT_NO_THROW(log_.LogError("danach"));
  EXPECT_NO_THROW(log_.LogDebug("danach"));
  EXPECT_NO_THROW(TDXLogger::Finalize());  // a second shut-down is harmless
  // Waits longer than one writer round, so a line that had been buffered would have had time to
  // show.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ReadFile(file_).find("danach"), std::string::npos);
  EXPECT_EQ(ReadFile(file_).find("direkt"), std::string::npos);
}

TEST(LogWriterStartUp, BeforeStartUpInstanceRaisesAndLevelMethodsDoNothing) {
  // Runs in a freshly started copy of this test program, where no logger
  // has existed yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes: 0 when Log raised "Logger not initialized" and Instance() raised too; 2 for
  // another message, 3 when Log did not raise, 4 when Instance() returned.
  EXPECT_EXIT(
      {
        Konfiguration().DebugLog = true;
        TLevelLogger().LogError("zu frueh");
        int code = 3;
        try {
          TDXLogger::Log("zu frueh");
        } catch (const db::EAbort& e) {
          code = std::string(e.what()) == "Logger not initialized" ? 0 : 2;
        }
        try {
          TDXLogger::Instance();
          code = 4;
        } catch (const db::EAbort&) {
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogWriter, ConcurrentCallersLoseNothingAndKeepTheirOrder) {
  TDXLogger::Initialize(file_);
  // Only TraceLog is on, which enables LogTrace (and LogError and LogInfo, though those are not
  // called).
  SetSwitches(false, false, true, false);
  constexpr int kThreads = 8, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      // Each append happens under one lock in call order, so one thread's lines keep their order
      // even when they are interleaved with other threads' lines.
      for (int i = 0; i < kLines; ++i) log_.LogTrace("T" + std::to_string(t) + " #" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  TDXLogger::Finalize();

  std::istringstream in(ReadFile(file_));
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  // getline splits at LF and leaves the CR of CR LF at the end of each line.
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    const auto t = line.find(" | TRACE | T");
    ASSERT_NE(t, std::string::npos) << line;
    // " | TRACE | T" is 12 characters, so t + 12 is the thread number.
    const int thread = std::stoi(line.substr(t + 12));
    const int index = std::stoi(line.substr(line.find('#') + 1));
    // Each thread's index must be exactly the next one expected, which catches lost, doubled and
    // reordered lines.
    ASSERT_EQ(index, next[thread]) << "thread " << thread;
    ++next[thread];
    ++lines;
  }
  // 8 threads × 3000 lines = 24000 lines in total.
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(LogWriter, DefaultFileIsTheExecutableWithLogExtension) {
  // DefaultLogFileName erases nothing when the last path component has no dot, so ".log" is simply
  // appended.
  const std::string expected = ExecutablePath() + ".log";  // the test program has no extension
  fs::remove(expected);
  TDXLogger::Initialize();
  TDXLogger::Log("Standarddatei");
  TDXLogger::Finalize();
  EXPECT_NE(ReadFile(expected).find("Standarddatei"), std::string::npos);
  fs::remove(expected);
}

}  // namespace
}  // namespace tarvo
