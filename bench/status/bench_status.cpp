// The status page end to end: GET "/" over loopback from a real TWebServer
// on a throwaway database, with the test platform as web platform and
// IP-echo service, against the raw work the page does (one attachment with
// its query, and the two outbound GETs at the same time) in the same run.
// A second pair measures the page while the platform and the IP-echo
// service accept but never answer, and whether the Watchdog's check (with
// its own time-outs) still succeeds then. The last one measures the page
// while 32 stream writes hold every request module and the database is a
// server that accepts and never answers.
//
//   build/bench/bench_status --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "bench/server/BenchSupport.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/testing/TestDatabase.h"
#include "server/protocol/Envelope.h"
#include "server/protocol/PlatformClient.h"
#include "server/protocol/TarvoClient.h"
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
    db.Execute("CREATE TABLE T_HALTEN (NR INTEGER, DATEN BLOB SUB_TYPE 0)");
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

// A listening socket nobody reads from: connections are accepted by the
// system and never answered.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

void BM_PageWithBusyModulesAndSilentDatabase(benchmark::State& state) {
  World& w = TheWorld();
  w.platform.ClearBehaviours();
  const std::string key = Konfiguration().Sicherheitsschluessel.get();
  server::TTarvoClient client(w.url, key);
  const std::string value = server::envelope::EncryptToBase64(key, "abc");
  const int port = std::stoi(w.url.substr(w.url.rfind(':') + 1));
  std::vector<std::unique_ptr<Poco::Net::StreamSocket>> holders;
  for (int i = 0; i < 32; ++i) {
    const std::string command = client.EncryptHeader(R"j({"sql":"INSERT INTO T_HALTEN (NR, DATEN) VALUES ()j" +
                                                     std::to_string(i) + R"j(, :BYTES)","params":{"BYTES":""}})j");
    auto s = std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", port));
    const std::string head =
        "POST /v2/executestream HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + client.Authorization() +
        "\r\nContent-Length: " + std::to_string(value.size()) + "\r\nx-qx-command: " + command + "\r\n\r\n";
    s->sendBytes(head.data(), static_cast<int>(head.size()));
    holders.push_back(std::move(s));
  }
  while (w.server->PeakBusyModules() < 32) std::this_thread::sleep_for(10ms);
  const SilentListener silent;
  const std::string database = Konfiguration().Datenbankpfad.get();
  Konfiguration().Datenbankpfad = "127.0.0.1/" + std::to_string(silent.port) + ":/nie/antwortet.fdb";
  std::vector<double> ms;
  int watchdogOk = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (CheckPage(w.url, watchdog::kCheckTimeout) == 200) ++watchdogOk;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  Konfiguration().Datenbankpfad = database;
  for (auto& s : holders) s->sendBytes(value.data(), static_cast<int>(value.size()));
  char buf[4096];
  for (auto& s : holders) {
    s->setReceiveTimeout(Poco::Timespan(30, 0));
    while (s->receiveBytes(buf, sizeof buf) > 0) {
    }
  }
  Report(state, ms);
  state.counters["bound_ms"] = static_cast<double>(server::StatusOptions().PageBound().count());
  state.counters["watchdog_checks_ok"] = watchdogOk;
  state.counters["watchdog_checks"] = static_cast<double>(ms.size());
}

BENCHMARK(BM_PageWithPlatformAnswering)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawPageWork)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageWithPlatformSilent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PageWithBusyModulesAndSilentDatabase)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
