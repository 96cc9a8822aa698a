// The status page end to end: GET "/" over loopback from a real TWebServer
// on a throwaway database, with the test platform as web platform and
// IP-echo service, against the raw work the page does (one attachment with
// its query, and the two outbound GETs at the same time) in the same run.
// A second pair measures the page while the platform and the IP-echo
// service accept but never answer, and whether the Watchdog's check (with
// its own time-outs) still succeeds then.
//
//   build/bench/bench_status --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>

#include "bench/server/BenchSupport.h"
#include "common/IBTarvo.h"
#include "common/testing/TestDatabase.h"
#include "server/protocol/PlatformClient.h"
#include "server/web/WebStatus.h"
#include "tools/testplatform/TestPlatform.h"
#include "watchdog/Dienst.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

struct World {
  testing::TestDatabase db;
  testplatform::TTestPlatform platform;
  server::ServerContext context;
  std::unique_ptr<server::TWebServer> server;
  std::string url;
  World() {
    db.Execute("INSERT INTO FIRMENSTAMM (NR, DATAVERS) VALUES (1, 4711)");
    server = bench_server::StartWebServer(context, "k", db.ConnectionString(), url);
    Konfiguration().TarvoServerPort = std::to_string(server->Port());
    Konfiguration().SetWebplattformURL(platform.HttpUrl());
    server::StatusOptions().IpEchoUrl = platform.HttpUrl() + testplatform::kIpEchoPath;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

// The Watchdog's request: Accept header, its time-outs.
int CheckPage(const std::string& base, std::chrono::milliseconds bound) {
  server::PlatformClientOptions o;
  o.ConnectTimeout = watchdog::kCheckConnectTimeout;
  o.ReadTimeout = bound;
  o.Deadline = bound;
  o.FollowRedirects = false;
  o.Headers = {{"Accept", watchdog::kCheckAccept}};
  server::TPlatformClient client(o);
  const auto r = client.Get("http://localhost:" + base.substr(base.rfind(':') + 1) + "/");
  return r.Body.size() > 1000 ? r.Status : -1;
}

void Report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["median_ms"] = bench_server::Median(ms);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}

void BM_PageWithPlatformAnswering(benchmark::State& state) {
  World& w = TheWorld();
  w.platform.ClearBehaviours();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (CheckPage(w.url, watchdog::kCheckTimeout) != 200) state.SkipWithError("page not 200");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, ms);
}

// What the page waits for, without the server: attach, query, detach on
// this thread while two GETs to the platform run on others.
void BM_RawPageWork(benchmark::State& state) {
  World& w = TheWorld();
  w.platform.ClearBehaviours();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto get = [&](const std::string& path) {
      server::TPlatformClient c;
      return c.Get(w.platform.HttpUrl() + path).Status;
    };
    auto ip = std::async(std::launch::async, get, std::string(testplatform::kIpEchoPath));
    auto ping = std::async(std::launch::async, get, std::string(testplatform::kPingPath));
    db::TIBRDATABASE d;
    d.SetDatabaseName(w.db.ConnectionString());
    d.Open();
    db::TIBRQuery q(d);
    q.SetSQL("SELECT DATAVERS FROM FIRMENSTAMM ROWS 1");
    q.Open();
    benchmark::DoNotOptimize(q.AsText(0));
    q.Close();
    d.Close();
    if (ip.get() != 200 || ping.get() != 200) state.SkipWithError("platform not 200");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, ms);
}

void BM_PageWithPlatformSilent(benchmark::State& state) {
  World& w = TheWorld();
  w.platform.SetBehaviour(testplatform::kPingPath, testplatform::Behaviour::NoAnswer());
  w.platform.SetBehaviour(testplatform::kIpEchoPath, testplatform::Behaviour::NoAnswer());
  std::vector<double> ms;
  int watchdogOk = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (CheckPage(w.url, watchdog::kCheckTimeout) == 200) ++watchdogOk;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    w.platform.Release();
  }
  Report(state, ms);
  state.counters["bound_ms"] = static_cast<double>(server::StatusOptions().OutboundDeadline.count());
  state.counters["watchdog_checks_ok"] = watchdogOk;
  state.counters["watchdog_checks"] = static_cast<double>(ms.size());
  w.platform.ClearBehaviours();
}

BENCHMARK(BM_PageWithPlatformAnswering)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawPageWork)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageWithPlatformSilent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
