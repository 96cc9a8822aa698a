// "/v2/report" over loopback with workers started ahead of their jobs
// (REPORT-VORSTART=JA) beside workers started for each job (NEIN), in one
// run, taken in turns so that drifts of the shared machine fall on both:
//
//   single   one request at a time (concurrency 1) for the one-page
//            confirmation and the four-page invoice, on a pool of one
//            slot, with a pause before each request (1 s) so that the
//            slot's worker has got ready, as between the requests of one
//            user; medians and their ratio; also JA with a worker forked
//            for the job because the slot's waiting worker reached its
//            idle time (as for the first job after a quiet spell);
//   attach   one database attachment opened and closed, the cost every
//            job's worker has, warm or cold;
//   batch    N distinct invoices through the default pool (REPORT-POOL=5,
//            REPORT-JOBS=3), ten client threads; documents per second and
//            CPU per document: this process (server and clients), its
//            reaped workers and the Firebird server's processes (which
//            other users of the machine's database server add to);
//   idle     the resident memory of each waiting worker and its CPU from
//            the fork to READY.
//
//   build/bench/vorstart_bench [--rounds R] [--batch N] [--pause MS] [--only ja|nein]
//   (--batch 0: no batch; --only: the batch of one setting alone, for a
//   profiler)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchSupport.h"
#include "common/IBTarvoDatabase.h"
#include "common/Konfiguration.h"
#include "server/protocol/TarvoClient.h"
#include "tests/spool/SpoolSetup.h"

using namespace tarvo;
using tarvo::bench_server::Median;
using tarvo::testing_spool::SpoolSetup;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; }

// CPU so far (ms) of this process (the server and the clients), its
// reaped children (the workers, the zygote) and the Firebird server's
// processes, whose CPU other users of the machine's database server add to.
struct CpuPieces {
  double server = 0, workers = 0, firebird = 0;
  double All() const { return server + workers + firebird; }
  CpuPieces operator-(const CpuPieces& o) const {
    return {server - o.server, workers - o.workers, firebird - o.firebird};
  }
};

CpuPieces CpuNow() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  double firebird = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(firebird)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    firebird += ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return {Ms(self.ru_utime) + Ms(self.ru_stime), Ms(children.ru_utime) + Ms(children.ru_stime), firebird};
}

std::string Body(const std::string& art, const std::string& name, const std::string& lauf) {
  return R"({"bereich":"T-TOURISTIK","art":")" + art + R"(","name":")" + name +
         R"(","format":"pdf","params":{"nr":"200140","lauf":")" + lauf + R"("}})";
}

void Request(SpoolSetup& s, const std::string& json) {
  const auto client = s.Client();
  const auto r = client.PostEncrypted("/v2/report", json);
  if (r.Status != 200) throw std::runtime_error("HTTP " + std::to_string(r.Status) + ": " + client.Decrypt(r.Body));
}

void Use(SpoolSetup& s, bool vorstart, int pool) {
  Konfiguration().ReportVorstart = vorstart;
  Konfiguration().FReportPool = pool;
  s.Spooler().StopSpooler();
  s.Spooler().StartSpooler();
}

std::string StatusField(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream in(line.substr(key.size() + 1));
      std::string value;
      in >> value;
      return value;
    }
  return "?";
}

// Proportional and unique set size (kB) from smaps_rollup: forked
// workers share their zygote's pages, so RSS counts those pages in each.
std::string SharedFigures(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long pss = -1, privateClean = 0, privateDirty = 0;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string key;
    long value = 0;
    in >> key >> value;
    if (key == "Pss:") pss = value;
    if (key == "Private_Clean:") privateClean = value;
    if (key == "Private_Dirty:") privateDirty = value;
  }
  if (pss < 0) return "PSS ? kB, USS ? kB";
  return "PSS " + std::to_string(pss) + " kB, USS " + std::to_string(privateClean + privateDirty) + " kB";
}

// CPU the process has used so far, ms, from the scheduler's nanoseconds
// (the ticks of /proc/<pid>/stat are 10 ms).
double ProcessCpuMs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = -1;
  f >> ns;
  return ns < 0 ? -1 : ns / 1e6;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct BatchResult {
  double seconds = 0;
  CpuPieces perDoc;
};

BatchResult Batch(SpoolSetup& s, bool vorstart, int n, int round) {
  Use(s, vorstart, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const CpuPieces before = CpuNow();
  const auto start = Clock::now();
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 10; ++c)
    clients.emplace_back([&, c] {
      for (int i; (i = next++) < n;) {
        try {
          Request(s, Body("RECHNUNG", "rechnung", std::to_string(round) + (vorstart ? "j" : "n") + std::to_string(i)));
        } catch (const std::exception& e) {
          if (failed++ == 0) std::fprintf(stderr, "batch request failed: %s\n", e.what());
        }
      }
      (void)c;
    });
  for (auto& t : clients) t.join();
  BatchResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The waiting workers end and are reaped: their start counts too.
  s.Spooler().StopSpooler();
  const CpuPieces used = CpuNow() - before;
  r.perDoc = {used.server / n, used.workers / n, used.firebird / n};
  if (failed) throw std::runtime_error(std::to_string(failed.load()) + " batch requests failed");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15, batch = 200, pauseMs = 1000;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--batch") batch = std::atoi(argv[i + 1]);
    if (a == "--pause") pauseMs = std::atoi(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
  }
  SpoolSetup s(TARVOREPORT_BIN);
  Konfiguration().FReportJobs = 3;
  Konfiguration().FReportTimeout = 60;

  // Single requests, in turns: a worker started for the job (NEIN), the
  // slot's waiting worker (JA), and a worker forked for the job because
  // the slot's waiting worker reached its idle time (JA, idle 1 s: it is
  // always within the margin of its idle time when the job comes).
  struct Doc {
    const char *label, *art, *name;
  } docs[] = {{"confirmation (1 page)", "BESTAETIGUNG", "webformular"}, {"invoice (4 pages)", "RECHNUNG", "rechnung"}};
  enum { kNein, kJa, kJaAfterIdle, kModes };
  std::vector<double> times[2][kModes];  // [doc][mode]
  for (int r = 0; r < rounds; ++r)
    for (int d = 0; d < 2; ++d)
      for (int k = 0; k < kModes; ++k) {
        const int mode = (k + r) % kModes;
        s.Spooler().SetWaitingWorkerIdle(std::chrono::seconds(mode == kJaAfterIdle ? 1 : 120));
        // One slot: the setting changes before every request, and only
        // that slot's worker has to get ready in the pause.
        Use(s, mode != kNein, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        const auto t = Clock::now();
        Request(s, Body(docs[d].art, docs[d].name, "s" + std::to_string(r) + std::to_string(k)));
        times[d][mode].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      }
  s.Spooler().SetWaitingWorkerIdle(std::chrono::seconds(120));
  std::printf("single requests, concurrency 1, pool of 1, %d each, %d ms pause before each (load average %s)\n", rounds,
              pauseMs, LoadAverage().c_str());
  std::printf("  %-22s %10s %10s %8s %16s %8s\n", "", "NEIN (ms)", "JA (ms)", "JA/NEIN", "JA, forked (ms)", "/NEIN");
  for (int d = 0; d < 2; ++d) {
    const double cold = Median(times[d][kNein]), warm = Median(times[d][kJa]), forked = Median(times[d][kJaAfterIdle]);
    std::printf("  %-22s %10.1f %10.1f %8.2f %16.1f %8.2f\n", docs[d].label, cold, warm, warm / cold, forked,
                forked / cold);
  }

  // One attachment opened and closed: what every job's worker pays, warm
  // or cold, in its own CPU and in the database server's.
  {
    constexpr int kAttachments = 100;
    const CpuPieces before = CpuNow();
    for (int i = 0; i < kAttachments; ++i) {
      db::TIBRDATABASE database;
      database.SetDatabaseName(s.Database());
      database.Open();
      database.Close();
    }
    const CpuPieces used = CpuNow() - before;
    std::printf("one attachment opened and closed (%d times): client CPU %.2f ms, Firebird CPU %.2f ms\n", kAttachments,
                used.server / kAttachments, used.firebird / kAttachments);
  }

  // Idle: the waiting workers of a started pool.
  Use(s, true, 5);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("idle waiting workers (REPORT-POOL=5)\n");
  const auto show = [](const char* what, int pid) {
    std::printf(
        "  %s pid %d: VmRSS %s kB (RssAnon %s kB, RssFile %s kB, RssShmem %s kB), %s, threads %s, CPU %.0f ms\n", what,
        pid, StatusField(pid, "VmRSS").c_str(), StatusField(pid, "RssAnon").c_str(),
        StatusField(pid, "RssFile").c_str(), StatusField(pid, "RssShmem").c_str(), SharedFigures(pid).c_str(),
        StatusField(pid, "Threads").c_str(), ProcessCpuMs(pid));
  };
  if (const int zygote = s.Spooler().ZygotePid()) show("zygote", zygote);
  for (int i = 0; i < 5; ++i) {
    const int pid = s.Spooler().WaitingWorkerPid(i);
    if (!pid) continue;
    const std::string label = "slot " + std::to_string(i);
    show(label.c_str(), pid);
  }

  // The batch, NEIN and JA in turns, two rounds each.
  if (batch < 2) return 0;
  const auto pieces = [](const CpuPieces& c) {
    char text[160];
    std::snprintf(text, sizeof text, "server %.1f + workers %.1f + Firebird %.1f", c.server, c.workers, c.firebird);
    return std::string(text);
  };
  if (only == "ja" || only == "nein") {
    const BatchResult r = Batch(s, only == "ja", batch, 0);
    std::printf("batch of %d invoices, %s only: %.1f s, %.2f docs/s, CPU/doc %.1f ms (%s)\n", batch, only.c_str(),
                r.seconds, batch / r.seconds, r.perDoc.All(), pieces(r.perDoc).c_str());
    return 0;
  }
  BatchResult res[2][2];
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 2; ++k) {
      const bool vorstart = (k + r) % 2 == 1;
      res[vorstart][r] = Batch(s, vorstart, batch / 2, r);
      std::printf("  batch run %d %-4s %6.1f s, %.2f docs/s, CPU/doc %.1f ms (%s; load average %s)\n", r + 1,
                  vorstart ? "JA" : "NEIN", res[vorstart][r].seconds, (batch / 2) / res[vorstart][r].seconds,
                  res[vorstart][r].perDoc.All(), pieces(res[vorstart][r].perDoc).c_str(), LoadAverage().c_str());
      std::fflush(stdout);
    }
  std::printf("batch of %d invoices (two runs of %d per setting), pool 5, 10 clients (load average after: %s)\n", batch,
              batch / 2, LoadAverage().c_str());
  std::printf("  %-6s %10s %12s %14s   %s\n", "", "seconds", "docs/s", "CPU/doc (ms)", "of which (ms)");
  double rate[2] = {0, 0}, cpu[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const double secs = res[k][0].seconds + res[k][1].seconds;
    rate[k] = batch / secs;
    const CpuPieces& a = res[k][0].perDoc;
    const CpuPieces& b = res[k][1].perDoc;
    const CpuPieces mean{(a.server + b.server) / 2, (a.workers + b.workers) / 2, (a.firebird + b.firebird) / 2};
    cpu[k] = mean.All();
    std::printf("  %-6s %10.1f %12.2f %14.1f   %s\n", k ? "JA" : "NEIN", secs, rate[k], cpu[k], pieces(mean).c_str());
  }
  std::printf("  JA/NEIN: throughput %.2f x, CPU per document %.2f x\n", rate[1] / rate[0], cpu[1] / cpu[0]);
  return 0;
}
