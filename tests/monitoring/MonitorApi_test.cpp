// "/v2/health" and "/v2/metrics" of a real listener over loopback, on a
// throwaway database: the credentials, the health answer in each of its
// states, the exact figures after a known sequence of requests, refusals,
// report jobs and events, and the metrics answer checked by promtool.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/testing/MetricSamples.h"
#include "common/DXLogger.h"
#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "server/host/EventForwarder.h"
#include "server/protocol/TarvoClient.h"
#include "server/spool/Spooler.h"
#include "server/web/AttachmentPool.h"
#include "server/web/BodyReader.h"
#include "server/web/WebServer.h"
#include "support/HostTestSupport.h"
#include "tools/testplatform/TestPlatform.h"

namespace tarvo::server {
namespace {

using hosttest::TempFolder;
using hosttest::WaitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey =
    "mon-schl\xC3\xBC"
    "ssel";

// The path is built once per process from its pid and kept in a function-local static, so SetUp
// and TearDown of the global environment name the same file, and test runs in parallel processes
// never share a log.
std::string& LogFile() {
  static std::string path = "/tmp/tarvo-monitoring-tests-" + std::to_string(::getpid()) + ".log";
  return path;
}
// A gtest global environment starts the logger before the first test and finalizes it after the
// last one, then deletes the log file.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { TDXLogger::Initialize(LogFile()); }
  void TearDown() override {
    TDXLogger::Finalize();
    ::unlink(LogFile().c_str());
  }
};
// Registering during static initialization puts the environment in place before RUN_ALL_TESTS;
// gtest takes ownership of the object, and kEnv exists only to make the call happen.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// Keys carry their labels exactly as they are written in the expected table below, e.g.
// "tarvo_http_refusals_total{reason=\"too_large\"}".
std::map<std::string, double> Samples(const std::string& text) { return tarvo::testing::MetricSamples(text); }

// Runs a program with arguments and `input` on its standard input; its exit
// status and what it wrote.
int RunTool(const std::vector<std::string>& argv, const std::string& input, std::string& output) {
  TempFolder scratch;
  const std::string in = scratch.Path() + "in", out = scratch.Path() + "out";
  std::ofstream(in) << input;
  std::string command;
  // Each argument is wrapped in single quotes so the shell passes it as one word even if it
  // contains spaces.
  for (const auto& a : argv) command += "'" + a + "' ";
  // Standard error is merged into the output file, so remarks the tool writes there also reach
  // `output`, which the promtool check expects to be empty.
  command += "< '" + in + "' > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream read(out);
  output.assign(std::istreambuf_iterator<char>(read), {});
  // std::system returns a wait status; a tool ended by a signal yields -1 instead of an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Members are built in declaration order (folder, database, platform, context, server, client) and
// destroyed in reverse, so the client and server go before the context and database they use.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& k = Konfiguration();
    // BasisPfad is set to the fresh folder before LoadFromFile, and every field the tests rely on
    // is assigned after the load, so the load cannot override them.
    k.BasisPfad = folder.Path();
    k.LoadFromFile();
    k.Sicherheitsschluessel = kKey;
    // The configured port comes from FreePort; the URL below is still built from server->Port(),
    // the port the server actually bound.
    k.TarvoServerPort = std::to_string(testing::FreePort());
    k.Datenbankpfad = db.ConnectionString();
    k.Events = false;
    // This matches the event name the tests pass to ProcessEvent.
    k.EventsNames = "CHANGELOG";
    k.DevMode = false;
    k.FWebplattformURL = platform.HttpUrl();
    // The report timeout is short; the "slow" worker sleeps 30 seconds, well past it.
    k.SetReportTimeout(1);
    TListenerLimits limits;
    // The 5000-byte POST in the figures test exceeds this limit, so it is answered 413 and counted
    // as a too_large refusal.
    limits.MaxBodyBytes = 4096;
    // The pool's housekeeping checks the database for the health answer;
    // here often.
    context.Attachments = std::make_shared<TAttachmentPool>(TAttachmentPool::Options{60s, 100ms});
    server = std::make_unique<TWebServer>(context, limits);
    server->Start();
    url = "http://127.0.0.1:" + std::to_string(server->Port());
    client = std::make_unique<TTarvoClient>(url, kKey);
    // The first database check has run.
    ASSERT_TRUE(WaitFor([&] { return context.Metrics.Check(TCheck::Database).State != "unknown"; }, 20s));
  }
  // The server is destroyed first so that no request is still running while the spooler stops; the
  // spooler exists only if the test called StartSpooler.
  void TearDown() override {
    server.reset();
    if (context.Spooler) context.Spooler->StopSpooler();
  }

  // With credentials false the request goes out without them, which is how the tests provoke a
  // 401.
  TClientResponse Get(const std::string& path, bool credentials = true) const {
    return client->Send("GET", path, "", {}, credentials);
  }
  // Status and content type are checked with EXPECT, so the body is still parsed on a mismatch;
  // nlohmann::json::parse throws if the body is not JSON.
  nlohmann::json Health(int expectedStatus) {
    const TClientResponse r = Get("/v2/health");
    EXPECT_EQ(r.Status, expectedStatus) << r.Body;
    EXPECT_EQ(r.ContentType, "application/json; charset=utf-8");
    return nlohmann::json::parse(r.Body);
  }
  // Every connection is over and counted.
  void Settle() {
    // The open-connection count falls only once the server has finished with each connection;
    // after this, the next request's own connection is the only open one, hence
    // tarvo_http_connections_open 1 in the figures.
    ASSERT_TRUE(WaitFor([&] { return context.OpenConnections.load() == 0; }, 20s));
  }

  // A report spooler over a program folder whose "tarvoreport" ends at once
  // without a document, or sleeps past REPORT-TIMEOUT while the file "slow"
  // is there.
  void StartSpooler() {
    const std::string worker = folder.Path() + "tarvoreport";
    std::ofstream(worker) << "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n[ -e slow ] && exec sleep 30\nexit 0\n";
    // owner_all gives the owner execute permission, so the spooler can run the script directly.
    fs::permissions(worker, fs::perms::owner_all);
    // One report slot, so jobs run one at a time.
    Konfiguration().SetReportPool(1);
    context.Spooler = std::make_shared<TSpooler>(context);
    context.Spooler->SetProgramFolder(folder.Path());
    context.Spooler->StartSpooler();
  }
  TClientResponse Report(const std::string& name, bool cache) {
    return client->PostEncrypted("/v2/report", ReportJson(name, cache));
  }
  // For example, ("CACHED", true) gives
  // {"bereich":"A","art":"B","name":"CACHED","format":"pdf","params":{"X-QX-REPORT-CACHE":"JA"}};
  // the name is inserted without escaping.
  static std::string ReportJson(const std::string& name, bool cache) {
    return "{\"bereich\":\"A\",\"art\":\"B\",\"name\":\"" + name + "\",\"format\":\"pdf\",\"params\":{" +
           (cache ? "\"X-QX-REPORT-CACHE\":\"JA\"" : "") + "}}";
  }

  TempFolder folder;
  testing::TestDatabase db;
  testplatform::TTestPlatform platform;
  ServerContext context;
  std::unique_ptr<TWebServer> server;
  std::string url;
  std::unique_ptr<TTarvoClient> client;
};

TEST_F(MonitorTest, BothAnswersNeedTheCredentials) {
  // Same server, different key: the server refuses it with its own message, checked below.
  TTarvoClient wrong(url, "anderer-schluessel");
  for (const char* path : {"/v2/health", "/v2/metrics"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path, false).Status, 401);
    const TClientResponse refused = wrong.Send("GET", path, "", {}, true);
    EXPECT_EQ(refused.Status, 401);
    EXPECT_EQ(refused.Body, "Transaction-ID nicht korrekt");
    EXPECT_EQ(Get(path).Status, 200);
  }
  // Only GET answers.
  EXPECT_EQ(client->Send("POST", "/v2/metrics", "x").Status, 404);
}

TEST_F(MonitorTest, HealthIsOkWithTheDatabaseAndFailingWithoutIt) {
  nlohmann::json h = Health(200);
  EXPECT_EQ(h["status"], "ok") << h.dump();
  EXPECT_EQ(h["version"], Konfiguration().GetAppVersion());
  EXPECT_TRUE(h["started"].is_string());
  EXPECT_GE(h["uptime_s"].get<int64_t>(), 0);
  // Each of the five checks must be an object with all five members and a numeric duration,
  // whatever its state.
  for (const char* check : {"database", "listener", "events", "spooler", "platform"}) {
    SCOPED_TRACE(check);
    const auto& c = h["checks"][check];
    ASSERT_TRUE(c.is_object());
    for (const char* member : {"state", "last_run", "duration_ms", "last_error", "last_error_at"})
      EXPECT_TRUE(c.contains(member)) << member;
    EXPECT_TRUE(c["duration_ms"].is_number());
  }
  EXPECT_EQ(h["checks"]["database"]["state"], "ok");
  EXPECT_TRUE(h["checks"]["database"]["last_run"].is_string());
  EXPECT_TRUE(h["checks"]["database"]["last_error"].is_null());
  EXPECT_EQ(h["checks"]["events"]["state"], "off");
  EXPECT_EQ(h["checks"]["spooler"]["state"], "off");
  EXPECT_EQ(h["checks"]["platform"]["state"], "unknown");

  // The database goes away: the background check notices, health fails
  // with the database's message, and the metric says so too.
  Konfiguration().Datenbankpfad = "localhost:" + folder.Path() + "gone.fdb";
  // The unreachable path is picked up by the pool's housekeeping, which checks the database every
  // 100 ms as set up in SetUp.
  ASSERT_TRUE(WaitFor([&] { return context.Metrics.Check(TCheck::Database).State == "failing"; }, 20s));
  h = Health(503);
  EXPECT_EQ(h["status"], "failing");
  EXPECT_EQ(h["checks"]["database"]["state"], "failing");
  EXPECT_THAT(h["checks"]["database"]["last_error"].get<std::string>(), ::testing::HasSubstr("gone.fdb"));
  EXPECT_TRUE(h["checks"]["database"]["last_error_at"].is_string());
  EXPECT_EQ(Samples(Get("/v2/metrics").Body)["tarvo_database_up"], 0);

  // And comes back.
  Konfiguration().Datenbankpfad = db.ConnectionString();
  ASSERT_TRUE(WaitFor([&] { return context.Metrics.Check(TCheck::Database).State == "ok"; }, 20s));
  h = Health(200);
  EXPECT_EQ(h["status"], "ok");
  // The last error stays visible with its time.
  EXPECT_THAT(h["checks"]["database"]["last_error"].get<std::string>(), ::testing::HasSubstr("gone.fdb"));
}

TEST_F(MonitorTest, ADroppedEventOrAStoppedSpoolerMakesHealthDegraded) {
  StartSpooler();
  EXPECT_EQ(Health(200)["checks"]["spooler"]["state"], "ok");
  context.Spooler->StopSpooler();
  nlohmann::json h = Health(200);
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["checks"]["spooler"]["state"], "degraded");
  context.Spooler->StartSpooler();
  EXPECT_EQ(Health(200)["status"], "ok");

  // An event without a Mandant in T_KONFIGURATION is dropped.
  Konfiguration().Events = true;
  TEventForwarder::Hooks hooks;
  // Calls run at once on the calling thread, since the test has no Qt event loop to post them to.
  hooks.RunOnGuiThread = [](std::function<void()> call) { call(); };
  hooks.ServerActive = [] { return true; };
  TEventForwarder forwarder(context, hooks);
  forwarder.StartEventListener();
  ASSERT_EQ(Health(200)["checks"]["events"]["state"], "ok");
  // At this point T_KONFIGURATION has no Mandant row, so the event is dropped and the events check
  // becomes degraded with the message below.
  forwarder.ProcessEvent("CHANGELOG", 1);
  h = Health(200);
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_EQ(h["checks"]["events"]["state"], "degraded");
  EXPECT_EQ(h["checks"]["events"]["last_error"], "event dropped: no Mandant in T_KONFIGURATION");
  EXPECT_TRUE(h["checks"]["events"]["last_error_at"].is_string());
  forwarder.StopEventListener();
}

// Tally of the sequence: /v2/query gets three 2xx, one 950 and one 413, giving a duration count of
// 5; /v2/health gets two 401s and /v2/metrics one, giving 3 unauthorized refusals; the 400 and the
// 404 are both counted under route "other".
TEST_F(MonitorTest, FiguresAfterAKnownSequenceAreExact) {
  StartSpooler();
  const std::string one = TTarvoClient::StatementBody({"SELECT 1 AS X FROM RDB$DATABASE", {}});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client->PostEncrypted("/v2/query", one).Status, 200);
  ASSERT_EQ(client->PostEncrypted("/v2/query", TTarvoClient::StatementBody({"SELECT NOPE FROM NOWHERE", {}})).Status,
            950);
  // Refusals: two without credentials, one with the wrong key, one body too
  // large, one unreadable framing; and one path that matches nothing.
  ASSERT_EQ(Get("/v2/health", false).Status, 401);
  ASSERT_EQ(Get("/v2/health", false).Status, 401);
  // A throwaway client with a wrong key gives the third unauthorized refusal.
  ASSERT_EQ(TTarvoClient(url, "falsch").Send("GET", "/v2/metrics", "").Status, 401);
  ASSERT_EQ(client->Send("POST", "/v2/query", std::string(5000, 'x')).Status, 413);
  {
    // A raw socket is used because the malformed Content-Length "12x" is something the client
    // would never send.
    Poco::Net::StreamSocket raw(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(server->Port())));
    const std::string request = "POST /v2/query HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n";
    raw.sendBytes(request.data(), static_cast<int>(request.size()));
    char answer[64] = {};
    // The 20-second receive timeout makes a silent server fail the assertion instead of blocking
    // the test.
    raw.setReceiveTimeout(Poco::Timespan(20, 0));
    raw.receiveBytes(answer, sizeof answer - 1);
    ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400"));
  }
  ASSERT_EQ(Get("/nirgendwo").Status, 404);

  // Report jobs: one from the cache, one whose worker writes nothing, one
  // past REPORT-TIMEOUT, one refused by the stopped spooler.
  TReportJob cached = ReadReportBody(ReportJson("CACHED", true));
  cached.BuildJobText();
  fs::create_directories(folder.Path() + "cache");
  std::ofstream(folder.Path() + "cache/" + cached.Hash + ".pdf") << "%PDF-1.4 cached";
  ASSERT_EQ(Report("CACHED", true).Status, 200);
  // The worker exits 0 without writing a document, so the job answers 950.
  ASSERT_EQ(Report("EMPTY", false).Status, 950);
  std::ofstream(folder.Path() + "slow") << "";
  ASSERT_EQ(Report("SLOW", false).Status, 950);
  context.Spooler->StopSpooler();
  // The stopped spooler refuses the job, so tarvo_report_slots reads 0 and refused_total reads 1;
  // this and the two failures above make three 950 answers on /v2/report.
  ASSERT_EQ(Report("REFUSED", false).Status, 950);

  // Events: one dropped for want of a Mandant, one forwarded.
  Konfiguration().Events = true;
  {
    TEventForwarder::Hooks hooks;
    hooks.RunOnGuiThread = [](std::function<void()> call) { call(); };
    hooks.ServerActive = [] { return true; };
    TEventForwarder forwarder(context, hooks);
    forwarder.StartEventListener();
    forwarder.ProcessEvent("CHANGELOG", 1);
    // Once the Mandant row exists, event 2 is forwarded to the test platform.
    db.Execute("INSERT INTO T_KONFIGURATION (KATEGORIE, BEREICH, WERT) VALUES ('Webplattform', 'MANDANT', 'M1')");
    forwarder.ProcessEvent("CHANGELOG", 2);
    ASSERT_TRUE(platform.WaitForRequests(1, 20s));
    ASSERT_TRUE(WaitFor([&] { return forwarder.Tasks() == 0; }, 20s));
    // The heartbeat is counted as received and forwarded: 3 received (two events plus the
    // heartbeat), 1 dropped, 2 forwarded.
    forwarder.DBGuardTimerTimer();  // the heartbeat: received and forwarded
    ASSERT_TRUE(platform.WaitForRequests(2, 20s));
    ASSERT_TRUE(WaitFor([&] { return forwarder.Tasks() == 0; }, 20s));
  }

  // Waiting here makes every earlier connection's counts final before the metrics are read.
  Settle();
  const TClientResponse answer = Get("/v2/metrics");
  ASSERT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.ContentType, "text/plain; version=0.0.4");
  auto s = Samples(answer.Body);
  // For the build code, a version of "3.14" gives 1000 × 3 + 14 = 3014, since stoi reads only the
  // leading digits of each part.
  const std::map<std::string, double> expected = {
      {"tarvo_http_requests_total{route=\"/v2/query\",status_class=\"2xx\"}", 3},
      {"tarvo_http_requests_total{route=\"/v2/query\",status_class=\"9xx\"}", 1},
      {"tarvo_http_requests_total{route=\"/v2/query\",status_class=\"4xx\"}", 1},
      {"tarvo_http_requests_total{route=\"/v2/query\",status_class=\"5xx\"}", 0},
      {"tarvo_http_request_duration_seconds_count{route=\"/v2/query\"}", 5},
      {"tarvo_http_requests_total{route=\"/v2/health\",status_class=\"4xx\"}", 2},
      {"tarvo_http_requests_total{route=\"/v2/metrics\",status_class=\"4xx\"}", 1},
      {"tarvo_http_requests_total{route=\"/v2/metrics\",status_class=\"2xx\"}", 0},
      {"tarvo_http_requests_total{route=\"other\",status_class=\"4xx\"}", 2},
      {"tarvo_http_requests_total{route=\"/v2/report\",status_class=\"2xx\"}", 1},
      {"tarvo_http_requests_total{route=\"/v2/report\",status_class=\"9xx\"}", 3},
      {"tarvo_http_refusals_total{reason=\"unauthorized\"}", 3},
      {"tarvo_http_refusals_total{reason=\"too_large\"}", 1},
      {"tarvo_http_refusals_total{reason=\"bad_framing\"}", 1},
      {"tarvo_http_refusals_total{reason=\"timeout\"}", 0},
      {"tarvo_http_refusals_total{reason=\"busy\"}", 0},
      {"tarvo_http_refusals_total{reason=\"peer_limit\"}", 0},
      {"tarvo_http_connections_open", 1},
      {"tarvo_http_connections_in_head", 0},
      {"tarvo_web_modules_busy", 0},
      {"tarvo_web_modules_max", 32},
      {"tarvo_db_attachments_in_use", 0},
      {"tarvo_database_up", 1},
      {"tarvo_report_slots", 0},
      {"tarvo_report_jobs_running", 0},
      {"tarvo_report_jobs_queued", 0},
      {"tarvo_report_jobs_refused_total", 1},
      {"tarvo_report_jobs_failed_total", 2},
      {"tarvo_report_jobs_timed_out_total", 1},
      {"tarvo_report_cache_hits_total", 1},
      {"tarvo_report_job_duration_seconds_count", 3},
      {"tarvo_events_received_total", 3},
      {"tarvo_events_dropped_total", 1},
      {"tarvo_events_forwarded_total", 2},
      {"tarvo_events_failed_total", 0},
      {"tarvo_events_queue_length", 0},
      {"tarvo_events_listener_up", 0},  // stopped with its forwarder
      {"tarvo_events_enabled", 1},
      {"tarvo_build_version_code",
       1000.0 * std::stoi(Konfiguration().GetAppVersion()) +
           std::stoi(Konfiguration().GetAppVersion().substr(Konfiguration().GetAppVersion().find('.') + 1))},
  };
  // The count is asserted first because operator[] on a missing series would silently read 0 and
  // could match an expected zero.
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_EQ(s[name], value) << name;
  }
  // Every request is in one latency bucket: the +Inf bucket equals the count.
  EXPECT_EQ(s["tarvo_http_request_duration_seconds_bucket{route=\"/v2/query\",le=\"+Inf\"}"], 5);
  // The version is carried as a label on a series whose value is always 1.
  EXPECT_EQ(s["tarvo_build_info{version=\"" + Konfiguration().GetAppVersion() + "\"}"], 1);
  EXPECT_GE(s["tarvo_db_attachments_opened_total"], 1);
  EXPECT_GT(s["process_resident_memory_bytes"], 0);
  EXPECT_GT(s["process_open_fds"], 0);
  EXPECT_GT(s["process_threads"], 1);
  EXPECT_GT(s["process_start_time_seconds"], 1.7e9);
  // Neither the key nor the database password stands anywhere.
  EXPECT_EQ(answer.Body.find(kKey), std::string::npos);
  EXPECT_EQ(answer.Body.find("quillfern"), std::string::npos);
  EXPECT_EQ(Get("/v2/health").Body.find(kKey), std::string::npos);

  // The answer with every series present is what promtool accepts.
  std::string output;
  // promtool runs last, so when it is absent the skip leaves every earlier check in effect.
  if (!fs::exists(PROMTOOL)) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  EXPECT_EQ(RunTool({PROMTOOL, "check", "metrics"}, answer.Body, output), 0) << output;
  EXPECT_EQ(output, "");  // no lint remarks either
}

// A client that sent half a head holds its connection in the head phase;
// when it gives up the figures return to zero.
TEST_F(MonitorTest, ConnectionsWaitingForTheirHeadAreShown) {
  {
    Poco::Net::StreamSocket slow(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(server->Port())));
    const std::string half = "GET /v2/health HTTP/1.1\r\nHo";
    slow.sendBytes(half.data(), static_cast<int>(half.size()));
    // Waiting on the live metric makes sure the server has registered the partial head before the
    // scrape.
    ASSERT_TRUE(WaitFor([&] { return context.Metrics.ConnectionsInHead.Get() == 1; }, 20s));
    auto s = Samples(Get("/v2/metrics").Body);
    EXPECT_EQ(s["tarvo_http_connections_in_head"], 1);
    // Two connections are open: the half-finished one and the one carrying this metrics request.
    EXPECT_EQ(s["tarvo_http_connections_open"], 2);
  }
  // Leaving the scope closed the slow socket; Settle waits until the server has dropped it.
  Settle();
  auto s = Samples(Get("/v2/metrics").Body);
  EXPECT_EQ(s["tarvo_http_connections_in_head"], 0);
  EXPECT_EQ(s["tarvo_http_connections_open"], 1);
}

}  // namespace
}  // namespace tarvo::server
