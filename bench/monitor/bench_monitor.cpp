// What monitoring costs the Bridge server, on a throwaway database over
// loopback (Firebird must be running):
//
//   counting   the one-row "/v2/query" with the listener's counting on and
//              bypassed (TServerMetrics::CountingOn), in turns: median
//              latency at concurrency 1 and throughput of 16 clients;
//   metrics    server time of "/v2/metrics" (every series present) and of
//              "/v2/health": the server's own latency histogram for the
//              route (end of the head to the end of the answer), and the
//              time to build the answer alone.
//
// Usage: bench_monitor [requests at concurrency 1] [16-client rounds] [seconds per turn]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testing/MetricSamples.h"
#include "BenchSupport.h"
#include "common/DXLogger.h"
#include "common/testing/TestDatabase.h"
#include "server/protocol/TarvoClient.h"
#include "server/web/WebMonitor.h"

using namespace tarvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKey = "bench-monitor";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One request per call; its latency in ms.
double OneQuery(const server::TTarvoClient& client, const std::string& body) {
  const auto start = Clock::now();
  const server::TClientResponse r = client.PostEncrypted("/v2/query", body);
  const auto end = Clock::now();
  if (r.Status != 200) {
    std::fprintf(stderr, "query answered %d\n", r.Status);
    std::exit(1);
  }
  return Ms(end - start);
}

// CPU time of the whole process (server and clients), in seconds.
double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Requests per second of `clients` threads for `seconds`; `cpuPerRequest`
// gets the process's CPU time per request in microseconds.
double Throughput(const std::string& url, const std::string& body, int clients, double seconds, double& cpuPerRequest) {
  const double cpuStart = ProcessCpuSeconds();
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      server::TTarvoClient client(url, kKey);
      while (!stop.load()) {
        OneQuery(client, body);
        ++done;
      }
    });
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  cpuPerRequest = (ProcessCpuSeconds() - cpuStart) * 1e6 / static_cast<double>(std::max(done.load(), 1L));
  return static_cast<double>(done.load()) / elapsed;
}

std::map<std::string, double> Samples(const std::string& text) { return tarvo::testing::MetricSamples(text); }

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 0.5;
  // "placebo": both turns count, which shows what the order of turns alone
  // gives on this machine.
  const bool placebo = argc > 4 && std::string(argv[4]) == "placebo";
  TDXLogger::Initialize("/tmp/bench-monitor-" + std::to_string(::getpid()) + ".log");
  testing::TestDatabase db(testing::TestDatabase::Schema::None);
  server::ServerContext context;
  std::string url;
  auto web = bench_server::StartWebServer(context, kKey, db.ConnectionString(), url);
  server::TTarvoClient client(url, kKey);
  const std::string body = server::TTarvoClient::StatementBody({"SELECT 1 AS X FROM RDB$DATABASE", {}});
  for (int i = 0; i < 50; ++i) OneQuery(client, body);  // warm: attachments pooled

  // ---- counting on and bypassed, in turns (the machine's load changes
  // both alike): at concurrency 1 the switch flips between two requests,
  // with 16 clients between two short turns.
  std::vector<double> on1, off1;
  for (int i = 0; i < requests; ++i) {
    const bool counting = i % 2 == 0;
    context.Metrics.CountingOn = counting;
    (counting ? on1 : off1).push_back(OneQuery(client, body));
  }
  double on16 = 0, off16 = 0;
  std::vector<double> pairRatios;  // on / off of each round's two turns
  std::vector<double> cpuOn, cpuOff;
  for (int r = 0; r < rounds; ++r) {
    double on = 0, off = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool counting = (r + turn) % 2 == 0;
      context.Metrics.CountingOn = counting || placebo;
      double cpu = 0;
      (counting ? on : off) = Throughput(url, body, 16, seconds, cpu);
      (counting ? cpuOn : cpuOff).push_back(cpu);
    }
    on16 += on;
    off16 += off;
    pairRatios.push_back(on / off);
  }
  context.Metrics.CountingOn = true;
  const double m1on = bench_server::Median(on1), m1off = bench_server::Median(off1);
  std::printf("one-row /v2/query, concurrency 1, median of %zu each: counting on %.3f ms, bypassed %.3f ms = %.3f x\n",
              on1.size(), m1on, m1off, m1on / m1off);
  std::printf(
      "one-row /v2/query, 16 clients, %d rounds of two %.1f s turns%s: counting on %.1f req/s, bypassed "
      "%.1f req/s = %.3f x; median of the rounds' ratios %.3f x\n",
      rounds, seconds, placebo ? " (placebo: both turns count)" : "", on16 / rounds, off16 / rounds, on16 / off16,
      bench_server::Median(pairRatios));
  std::printf(
      "one-row /v2/query, 16 clients: CPU time of the process (server and clients) per request, median of "
      "the turns: counting on %.1f us, bypassed %.1f us = %.3f x\n",
      bench_server::Median(cpuOn), bench_server::Median(cpuOff),
      bench_server::Median(cpuOn) / bench_server::Median(cpuOff));

  // ---- one request's counting alone, from 2 threads at once
  {
    server::TServerMetrics scratch;
    constexpr int kCalls = 2000000;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) scratch.CountRequest(t, 200, std::chrono::microseconds(600 + i % 1000));
      });
    for (auto& t : threads) t.join();
    std::printf("counting one request (CountRequest), 2 threads: %.1f ns per call\n",
                Ms(Clock::now() - start) * 1e6 / kCalls);
  }

  // ---- the monitoring answers' server time
  for (const char* path : {"/v2/metrics", "/v2/health"}) {
    for (int i = 0; i < 500; ++i) {
      const server::TClientResponse r = client.Send("GET", path, "");
      if (r.Status != 200) {
        std::fprintf(stderr, "%s answered %d\n", path, r.Status);
        return 1;
      }
    }
  }
  auto s = Samples(server::MetricsText(context));
  for (const char* path : {"/v2/metrics", "/v2/health"}) {
    const std::string route = std::string("{route=\"") + path + "\"}";
    const double count = s["tarvo_http_request_duration_seconds_count" + route];
    const double sum = s["tarvo_http_request_duration_seconds_sum" + route];
    std::printf("%s: server time (head read to answer written) mean %.3f ms over %.0f requests\n", path,
                count > 0 ? sum / count * 1000 : 0, count);
  }
  std::vector<double> build;
  std::size_t bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    bytes = server::MetricsText(context).size();
    build.push_back(Ms(Clock::now() - start));
  }
  std::sort(build.begin(), build.end());
  std::printf("/v2/metrics: building the answer (%zu bytes, %zu lines): median %.3f ms, p99 %.3f ms\n", bytes,
              static_cast<size_t>(s.size()), build[build.size() / 2], build[build.size() * 99 / 100]);
  build.clear();
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    const auto start = Clock::now();
    bytes = server::HealthJson(context, status).size();
    build.push_back(Ms(Clock::now() - start));
  }
  std::sort(build.begin(), build.end());
  std::printf("/v2/health: building the answer (%zu bytes): median %.4f ms, p99 %.4f ms\n", bytes,
              build[build.size() / 2], build[build.size() * 99 / 100]);
  web.reset();
  TDXLogger::Finalize();
  return 0;
}
