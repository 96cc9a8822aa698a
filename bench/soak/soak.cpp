// Soak run of the bridge's self-recovery: a Watchdog (interval 2 s, 2
// attempts) over the real tarvoserver in a scratch installation folder, a
// client that queries every 100 ms, a database event posted every second and
// the test platform receiving the events; then one fault after the other,
// each followed by a fixed observation window. Loopback only; it ends by
// itself (every phase is bounded, the whole run by --deadline).
//
//   bench/soak/run.sh                      (builds, mounts the tmpfs, runs)
//   build/bench/bench_soak --folder DIR [--tmpfs] [--observe S] [--deadline S]
//
// DIR is the installation folder (created; with --tmpfs it is a small tmpfs
// the caller mounted, which the last phase fills up). Per phase it prints
// the longest gap between two answered client queries, whether the queries
// succeed at the end, the servers of the installation, the Watchdog's starts
// and ends, the events posted / delivered to the platform / reported lost in
// tarvoserver.log, and the server's RSS and open descriptors.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/PlatformProcess.h"
#include "common/testing/TestDatabase.h"
#include "common/testing/TestFiles.h"
#include "server/protocol/TarvoClient.h"
#include "tools/testplatform/TestPlatform.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarvo::server::TTarvoClient;

namespace {

// Both the server's SICHERHEITSSCHLUESSEL in tarvoserver.ini and every client use this key, so
// queries only get a 200 while the two stay equal.
constexpr const char* kKey = "soak";
// The same constant builds the posted event, the EVENTS-NAMES entry and the "event=SOAK&count="
// marker the observer looks for, so all three always match.
constexpr const char* kEvent = "SOAK";

// Turns a clock duration into fractional seconds, e.g. 1500 ms gives 1.5.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Queries "SELECT 1" every 100 ms and keeps the longest gap between two
// answered queries since the last Reset.
class QueryLoop {
 public:
  // The thread starts in the initializer list, so thread_ must stay the last member: every other
  // member is then built before Run reads it.
  explicit QueryLoop(std::string url) : url_(std::move(url)), thread_([this] { Run(); }) {}
  // Shutdown waits for the current query, which its 2 s timeout bounds, plus at most one 100 ms
  // sleep.
  ~QueryLoop() {
    stop_ = true;
    thread_.join();
  }
  // Only the longest gap is cleared; last_ is kept, so a gap already open at the Reset still
  // counts through Longest.
  void Reset() {
    std::lock_guard lock(mutex_);
    longest_ = Clock::duration::zero();
  }
  // The longest gap, counting one that is still open.
  Clock::duration Longest() const {
    std::lock_guard lock(mutex_);
    // With longest_ at 1.2 s and the last answer 3 s ago this gives 3 s; before the first answer
    // it gives zero.
    return std::max(longest_, last_ == Clock::time_point{} ? Clock::duration::zero() : Clock::now() - last_);
  }
  bool AnsweredWithin(Clock::duration d) const {
    std::lock_guard lock(mutex_);
    // Stays false until the first query is answered, which main uses to wait for the server to
    // come up.
    return last_ != Clock::time_point{} && Clock::now() - last_ <= d;
  }
  // Atomic, so it is read without the mutex.
  long Answered() const { return answered_; }

 private:
  void Run() {
    // Queries are scheduled on a 100 ms grid; after a slow attempt the grid is moved to now, so no
    // burst of catch-up queries follows.
    auto next = Clock::now();
    while (!stop_) {
      bool ok = false;
      try {
        TTarvoClient client(url_, kKey);
        // The 2 s timeout keeps a hung server from stopping the loop; it shows as a growing gap
        // instead.
        client.SetTimeoutSeconds(2);
        ok = client.PostEncrypted("/v2/query", R"({"sql":"SELECT 1 FROM RDB$DATABASE"})").Status == 200;
      } catch (const std::exception&) {
      }
      if (ok) {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // The first answer only sets last_; a gap needs two answers.
        if (last_ != Clock::time_point{}) longest_ = std::max(longest_, now - last_);
        last_ = now;
        ++answered_;
      }
      next += 100ms;
      const auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  std::string url_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Clock::time_point last_{};
  Clock::duration longest_{};
  std::atomic<long> answered_{0};
  std::thread thread_;
};

// Posts the event once a second straight into the database.
class EventLoop {
 public:
  // Only a reference is kept, so the TestDatabase must outlive the loop; thread_ is again the last
  // member for the same reason as in QueryLoop.
  explicit EventLoop(const tarvo::testing::TestDatabase& db) : db_(db), thread_([this] { Run(); }) {}
  ~EventLoop() {
    stop_ = true;
    thread_.join();
  }
  long Posted() const { return posted_; }
  long Failed() const { return failed_; }

 private:
  void Run() {
    auto next = Clock::now();
    while (!stop_) {
      try {
        // Posted straight into the database rather than through tarvoserver, so events keep coming
        // while the server is down; an error, for instance while the database file is moved away,
        // counts as failed.
        db_.Execute(std::string("EXECUTE BLOCK AS BEGIN POST_EVENT '") + kEvent + "'; END");
        ++posted_;
      } catch (const std::exception&) {
        ++failed_;
      }
      // One post per second, with the same catch-up rule as the query loop.
      next += 1s;
      const auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }
  const tarvo::testing::TestDatabase& db_;
  std::atomic<bool> stop_{false};
  std::atomic<long> posted_{0}, failed_{0};
  std::thread thread_;
};

// For a line such as "VmRSS:    12345 kB", atol skips the spaces after the field name and stops at
// " kB", giving 12345; a missing process or field gives -1.
long StatusKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Counts the entries of /proc/PID/fd; -1 only when the directory could not be read at all, a
// partial count if reading stopped midway.
int OpenFds(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return ec && n == 0 ? -1 : n;
}

// Lines containing `what` in `file` after byte `from`.
int CountSince(const fs::path& file, size_t from, const std::vector<std::string>& what) {
  // The whole file is read again on every call.
  const std::string text = tarvo::testing::ReadFile(file);
  int n = 0;
  // A start beyond the end, as after the log was replaced by a shorter one, finds nothing; main
  // handles that case itself.
  size_t at = std::min(from, text.size());
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A line matching several strings is counted once.
    for (const auto& w : what)
      if (line.find(w) != std::string::npos) {
        ++n;
        break;
      }
    // A last line without a newline is still checked before the loop ends.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

// A file that does not exist yet gives 0, so its lines are later counted from the start.
size_t FileSize(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

// One row per phase; rssKb and fds stay -1 when no server process was found, and a phase not run
// keeps all defaults.
struct Row {
  std::string phase;
  double outage = 0;
  bool recovered = false;
  size_t servers = 0;
  int starts = 0, ends = 0;
  long posted = 0, delivered = 0;
  int lost = 0;
  long rssKb = -1;
  int fds = -1;
  std::string note;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  bool tmpfs = false;
  int observe = 45;
  int deadline = 840;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option missing its value, or an unknown option, is ignored.
    if (a == "--folder" && i + 1 < argc)
      folder = argv[++i];
    else if (a == "--tmpfs")
      tmpfs = true;
    else if (a == "--observe" && i + 1 < argc)
      observe = std::atoi(argv[++i]);
    else if (a == "--deadline" && i + 1 < argc)
      deadline = std::atoi(argv[++i]);
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: bench_soak --folder DIR [--tmpfs] [--observe S] [--deadline S]\n");
    return 2;
  }
  // The deadline counts from here, so the wait of up to 120 s for the first answer uses part of
  // it.
  const auto runEnd = Clock::now() + std::chrono::seconds(deadline);
  fs::create_directories(folder);
  // canonical needs an existing path, hence after create_directories; the resolved path is what
  // the server processes are later looked up and ended by.
  folder = fs::canonical(folder);
  const fs::path server = folder / "tarvoserver";
  // The Watchdog's log lies outside the installation folder, so filling that folder in the last
  // phase does not stop it being written.
  const fs::path dienstLog = fs::temp_directory_path() / ("tarvo-soak-" + std::to_string(::getpid()) + "-dienst.log");
  const fs::path serverLog = folder / "tarvoserver.log";

  tarvo::testing::TestDatabase db;
  db.Execute("INSERT INTO FIRMENSTAMM (NR, DATAVERS) VALUES (1, 42)");
  db.Execute("INSERT INTO T_KONFIGURATION (KATEGORIE, BEREICH, WERT) VALUES ('Webplattform', 'MANDANT', 'SOAK')");

  std::atomic<long> delivered{0};
  // Adds the count of each event request, e.g. a target under kEventPath with "event=SOAK&count=3"
  // adds 3; atol stops at the next "&" or the end.
  auto observer = [&delivered](const tarvo::testplatform::RecordedRequest& r) {
    const std::string marker = std::string("event=") + kEvent + "&count=";
    const auto at = r.Target.find(marker);
    if (r.Target.rfind(tarvo::testplatform::kEventPath, 0) == 0 && at != std::string::npos)
      delivered += std::atol(r.Target.c_str() + at + marker.size());
  };
  auto platform = std::make_unique<tarvo::testplatform::TTestPlatform>();
  platform->SetRequestObserver(observer);
  // Kept so that the platform made again in "platform refuses" listens on the port the server's
  // WEBPLATTFORM-URL already points at.
  const int platformPort = platform->HttpPort();

  // Processes are looked up by the copied path, so only servers of this installation folder are
  // counted and killed.
  fs::copy_file(TARVO_SERVER_BINARY, server, fs::copy_options::overwrite_existing);
  fs::copy_file(TARVO_DIENST_BINARY, folder / "tarvodienst", fs::copy_options::overwrite_existing);
  const int port = tarvo::testing::FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // Binary mode keeps the "\r\n" line ends exactly as written.
  std::ofstream(folder / "tarvoserver.ini", std::ios::binary)
      << "TARVO-SERVER-PORT=" << port << "\r\nSICHERHEITSSCHLUESSEL=" << kKey
      << "\r\nDATENBANKPFAD=" << db.ConnectionString() << "\r\nWEBPLATTFORM-URL=" << platform->HttpUrl()
      << "\r\nEVENTS=JA\r\nEVENTS-NAMES=" << kEvent
      << "\r\nINFOLOG=JA\r\nDIENST-INTERVAL=2\r\nDIENST-VERSUCHE=2\r\nAUTO-UPDATE=NEIN\r\n";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("TARVO_IP_ECHO_URL", (platform->HttpUrl() + tarvo::testplatform::kIpEchoPath).c_str(), 1);

  // In the child, stderr goes to the Watchdog log, which CountSince later searches for starts and
  // ends.
  const pid_t dienst = ::fork();
  if (dienst == 0) {
    std::freopen(dienstLog.c_str(), "w", stderr);
    // Nothing of this process (the platform's listening socket above all)
    // may live on in the Watchdog.
    ::close_range(3, ~0U, 0);
    // If execl fails the child exits with 127, and the parent then waits the full 120 s for an
    // answer that never comes.
    const std::string program = (folder / "tarvodienst").string();
    ::execl(program.c_str(), program.c_str(), "SoakWatch", nullptr);
    ::_exit(127);
  }
  // Any error while listing processes yields an empty list, reported as 0 servers.
  auto servers = [&] {
    try {
      return tarvo::FindProcessesByExecutable(server.string());
    } catch (...) {
      return std::vector<tarvo::RunningProcess>{};
    }
  };

  std::vector<Row> rows;
  {
    QueryLoop queries(url);
    const auto upBy = Clock::now() + 120s;
    while (!queries.AnsweredWithin(1s) && Clock::now() < upBy) std::this_thread::sleep_for(100ms);
    // Without an answer no phase runs, rows stays empty and the exit code is 1.
    if (!queries.AnsweredWithin(1s)) {
      std::fprintf(stderr, "the server never answered; see %s\n", dienstLog.c_str());
    } else {
      // Events start only once the server answers; declared after the query loop, this loop is
      // destroyed before it.
      EventLoop events(db);
      std::atomic<bool> fillerWritten{false};
      const fs::path filler = folder / "filler";
      const std::string away = db.Path() + ".away";

      struct Phase {
        std::string name;
        std::function<std::string()> fault;  // returns a note
      };
      // Phases run in this order, and each fault returns only after its own timed part, up to the
      // 60 s of "platform refuses".
      std::vector<Phase> phases = {
          {"warm-up", [] { return std::string(); }},
          {"kill -9",
           [&] {
             // Every process of the copied binary gets SIGKILL; the row's starts and ends then
             // show how the Watchdog reacted.
             for (const auto& s : servers()) ::kill(s.Pid, SIGKILL);
             return std::string();
           }},
          {"SIGSTOP 40 s",
           [&] {
             // The list is taken once, so exactly the stopped processes are continued, even if a
             // new server started in the 40 s.
             const auto list = servers();
             for (const auto& s : list) ::kill(s.Pid, SIGSTOP);
             std::this_thread::sleep_for(40s);
             for (const auto& s : list) ::kill(s.Pid, SIGCONT);
             return std::string();
           }},
          {"MON$ATTACHMENTS deleted",
           [&] {
             // Cuts every database attachment except this process's own connection.
             db.Execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
             return std::string();
           }},
          {"platform refuses 30 s",
           [&] {
             // Destroying the platform makes its port refuse; the one made again needs the
             // observer set anew below.
             platform.reset();
             std::this_thread::sleep_for(30s);
             // Connections of the old one may keep the port a moment longer.
             std::string why;
             // Retries every 200 ms for up to 30 s, keeping the last error for the message.
             for (const auto until = Clock::now() + 30s; !platform && Clock::now() < until;) {
               try {
                 platform = std::make_unique<tarvo::testplatform::TTestPlatform>(nullptr, platformPort);
               } catch (const std::exception& e) {
                 why = e.what();
                 std::this_thread::sleep_for(200ms);
               }
             }
             if (!platform) throw std::runtime_error("the platform did not come back: " + why);
             platform->SetRequestObserver(observer);
             return std::string();
           }},
          {"platform hangs 30 s",
           [&] {
             // The platform can be missing if the previous phase threw.
             if (!platform) return std::string("skipped: no platform");
             platform->SetBehaviour("/", tarvo::testplatform::Behaviour::NoAnswer());
             std::this_thread::sleep_for(30s);
             platform->ClearBehaviours();
             platform->Release();
             return std::string();
           }},
          {"32 long requests",
           [&] {
             // Thirty-two threads each send a cross join over RDB$FIELDS with a 120 s timeout; the
             // note gives how many got a 200 and when the last thread returned.
             std::atomic<int> ok{0};
             const auto began = Clock::now();
             std::vector<std::thread> long_;
             for (int i = 0; i < 32; ++i)
               long_.emplace_back([&] {
                 try {
                   TTarvoClient client(url, kKey);
                   client.SetTimeoutSeconds(120);
                   if (client
                           .PostEncrypted("/v2/query", R"({"sql":"SELECT COUNT(*) FROM RDB$FIELDS A, RDB$FIELDS B, )"
                                                       R"((SELECT FIRST 50 1 AS X FROM RDB$FIELDS) C"})")
                           .Status == 200)
                     ++ok;
                 } catch (const std::exception&) {
                 }
               });
             for (auto& t : long_) t.join();
             char note[96];
             std::snprintf(note, sizeof note, "%d/32 answered, the last after %.1f s", ok.load(),
                           Seconds(Clock::now() - began));
             return std::string(note);
           }},
          {"database path away 30 s",
           [&] {
             // The file moves away, then every attachment is cut so that
             // the database server closes the file: only then do new
             // attachments fail (an open database is found by its name).
             auto open = [&] {
               auto conn = std::make_unique<tarvo::db::TIBRDATABASE>();
               conn->SetDatabaseName(db.ConnectionString());
               conn->Open();
               return conn;
             };
             // Attaching before the rename keeps the database open under its old name for the
             // cutting rounds.
             auto conn = open();
             std::error_code ec;
             fs::rename(db.Path(), away, ec);
             // On failure nothing was moved; conn is dropped on return.
             if (ec) return "rename failed: " + ec.message();
             std::string note = "database closed";
             // Each round cuts the other attachments, commits, drops its own and tries to attach
             // again; only when that attach throws is conn left empty and the loop ends, after at
             // most 50 rounds.
             for (int round = 0; conn; ++round) {
               if (round == 50) {
                 note = "the database stayed open";
                 break;
               }
               {
                 tarvo::db::TIBRQuery cut(*conn);
                 cut.SetSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
                 cut.ExecSQL();
                 conn->Commit();
               }
               conn.reset();
               try {
                 conn = open();  // someone attached in between: again
               } catch (const std::exception&) {
               }
             }
             // The file stays away 30 s; conn is reset in case the database stayed open, then the
             // file is renamed back.
             std::this_thread::sleep_for(30s);
             conn.reset();
             fs::rename(away, db.Path(), ec);
             if (ec) return "rename back failed: " + ec.message();
             return note;
           }},
          {"program folder full 30 s",
           [&] {
             // Writing until the filesystem refuses is only bounded on a small tmpfs of its own.
             if (!tmpfs) return std::string("skipped: the folder is no tmpfs of its own");
             {
               std::ofstream out(filler, std::ios::binary);
               const std::string chunk(1 << 16, 'x');
               // 64 KiB chunks are written and flushed until a write or flush fails, i.e. the
               // filesystem is full.
               while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
               }
             }
             fillerWritten = true;
             std::this_thread::sleep_for(30s);
             fs::remove(filler);
             return std::string();
           }},
      };

      for (const Phase& phase : phases) {
        // With the defaults of observe 45 and deadline 840, a phase starts only if at least 90 s
        // are left; otherwise it still gets a row marked as not run.
        if (Clock::now() + std::chrono::seconds(observe + 45) > runEnd) {
          rows.push_back({phase.name, 0, false, 0, 0, 0, 0, 0, 0, -1, -1, "not run: deadline"});
          continue;
        }
        std::fprintf(stderr, "phase: %s\n", phase.name.c_str());
        // Log sizes and counters are taken before the fault, so the row counts only what this
        // phase caused.
        const size_t dienstFrom = FileSize(dienstLog), serverFrom = FileSize(serverLog);
        const long postedFrom = events.Posted(), deliveredFrom = delivered;
        // Reset before the fault, so the outage spans both the fault and the observation window.
        queries.Reset();
        Row row;
        row.phase = phase.name;
        try {
          row.note = phase.fault();
        } catch (const std::exception& e) {
          row.note = std::string("fault failed: ") + e.what();
        }
        // Warm-up is observed 20 s, every other phase for --observe seconds.
        std::this_thread::sleep_for(std::chrono::seconds(phase.name == "warm-up" ? 20 : observe));
        row.outage = Seconds(queries.Longest());
        // Recovered means a query was answered within the last second of the window.
        row.recovered = queries.AnsweredWithin(1s);
        const auto list = servers();
        row.servers = list.size();
        row.starts = CountSince(dienstLog, dienstFrom, {"TARVOserver gestartet"});
        row.ends = CountSince(dienstLog, dienstFrom, {"antwortet nicht und wird beendet"});
        row.posted = events.Posted() - postedFrom;
        row.delivered = delivered - deliveredFrom;
        // A shorter log than before: the log was lost; count from its start.
        const size_t from = FileSize(serverLog) < serverFrom ? 0 : serverFrom;
        row.lost = CountSince(serverLog, from,
                              {"Submitting Database Event failed", "Processing Database Event on Webplattform failed",
                               "Processing Database Event failed", "Ignoring Database Event"});
        // Memory and descriptors are read from the first server found only.
        if (!list.empty()) {
          row.rssKb = StatusKb(list.front().Pid, "VmRSS:");
          row.fds = OpenFds(list.front().Pid);
        }
        rows.push_back(row);
        std::fprintf(stderr, "  outage %.1f s, %s, servers %zu, rss %ld kB, fds %d %s\n", row.outage,
                     row.recovered ? "answering" : "NOT answering", row.servers, row.rssKb, row.fds, row.note.c_str());
      }
      // Removes the filler and moves the database back if a phase left either behind.
      if (fillerWritten) fs::remove(filler);
      if (fs::exists(away)) fs::rename(away, db.Path());
    }
  }

  ::kill(dienst, SIGTERM);
  // The Watchdog gets SIGTERM and is reaped first, then each server still running is ended with 5
  // s allowed.
  int status = 0;
  ::waitpid(dienst, &status, 0);
  for (const auto& s : servers()) {
    std::string why;
    tarvo::EndProcess(s.Pid, server.string(), 5s, why);
  }

  std::printf("%-26s %9s %9s %7s %6s %4s %6s %9s %5s %8s %4s  %s\n", "phase", "outage_s", "answering", "servers",
              "starts", "ends", "posted", "delivered", "lost", "rss_MB", "fds", "note");
  // An rssKb of -1 prints as -1.0 MB.
  for (const Row& r : rows)
    std::printf("%-26s %9.1f %9s %7zu %6d %4d %6ld %9ld %5d %8.1f %4d  %s\n", r.phase.c_str(), r.outage,
                r.recovered ? "yes" : "NO", r.servers, r.starts, r.ends, r.posted, r.delivered, r.lost,
                r.rssKb < 0 ? -1.0 : r.rssKb / 1024.0, r.fds, r.note.c_str());
  std::printf("watchdog log: %s\n", dienstLog.c_str());
  // Exits 1 only when no row exists, i.e. the server never answered; phases that failed still give
  // 0.
  return rows.empty() ? 1 : 0;
}
