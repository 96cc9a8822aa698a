// The monitoring examples in docs/monitoring with the real tools: promtool
// checks the scrape configuration and the alert rules and runs the rules'
// unit tests; a real Prometheus, started on loopback with the example
// configuration pointed at two running tarvoserver programs, scrapes them,
// sees a counter move with the requests and fires the alert for the bridge
// that was stopped.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/testing/TestDatabase.h"
#include "server/protocol/TarvoClient.h"
#include "support/HostTestSupport.h"

extern char** environ;

namespace {

using tarvo::hosttest::TempFolder;
using tarvo::hosttest::WaitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDocs = std::string(TARVO_SOURCE_DIR) + "/docs/monitoring/";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a tool in `dir` to its end; its exit status and output.
int RunTool(const std::string& dir, const std::vector<std::string>& argv, std::string& output) {
  TempFolder scratch;
  std::string command = "cd '" + dir + "' &&";
  for (const auto& a : argv) command += " '" + a + "'";
  command += " > '" + scratch.Path() + "out' 2>&1";
  const int status = std::system(command.c_str());
  output = ReadAll(scratch.Path() + "out");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Installed(const char* path) { return path[0] != '\0' && fs::exists(path); }

// A started program, its output into a file; killed if a test leaves it.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& outFile, const std::string& workDir = "") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
      env.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  ~Process() { Stop(); }
  // SIGTERM, then SIGKILL after a bounded wait.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 15s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(MonitoringExamples, PromtoolAcceptsTheConfigurationAndTheRulesAndTheirTestsPass) {
  if (!Installed(PROMTOOL)) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  std::string output;
  EXPECT_EQ(RunTool(kDocs, {PROMTOOL, "check", "rules", "tarvo-alerts.yml"}, output), 0) << output;
  EXPECT_EQ(RunTool(kDocs, {PROMTOOL, "check", "config", "--syntax-only", "prometheus.yml"}, output), 0) << output;
  EXPECT_EQ(RunTool(kDocs, {PROMTOOL, "test", "rules", "tarvo-alerts_test.yml"}, output), 0) << output;
  // Every alert of the rules has a test case.
  const std::string rules = ReadAll(kDocs + "tarvo-alerts.yml");
  const std::string tests = ReadAll(kDocs + "tarvo-alerts_test.yml");
  const std::regex alert("- alert: (\\w+)");
  int alerts = 0;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), alert); it != std::sregex_iterator(); ++it) {
    ++alerts;
    EXPECT_NE(tests.find("alertname: " + (*it)[1].str()), std::string::npos) << (*it)[1];
  }
  EXPECT_EQ(alerts, 9);
}

#ifdef TARVOSERVER_BIN
// One tarvoserver program in a folder of its own, on the throwaway database.
class Bridge {
 public:
  Bridge(const std::string& key, const std::string& database) {
    port_ = tarvo::testing::FreePort();
    const std::string exe = folder_.Path() + "tarvoserver";
    fs::copy_file(TARVOSERVER_BIN, exe);
    std::ofstream(folder_.Path() + "tarvoserver.ini")
        << "TARVO-SERVER-PORT=" << port_ << "\r\nSICHERHEITSSCHLUESSEL=" << key << "\r\nDATENBANKPFAD=" << database
        << "\r\n";
    process_ = std::make_unique<Process>(std::vector<std::string>{exe, "--autostart"}, folder_.Path() + "out.txt");
  }
  int Port() const { return port_; }
  std::string Output() const { return ReadAll(folder_.Path() + "out.txt"); }
  void Stop() { process_->Stop(); }

 private:
  TempFolder folder_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// GET of Prometheus' HTTP API; the parsed answer, null when it failed.
nlohmann::json ApiGet(int port, const std::string& pathAndQuery) {
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(5, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, pathAndQuery, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    std::string text{std::istreambuf_iterator<char>(body), {}};
    if (response.getStatus() != 200) return nullptr;
    return nlohmann::json::parse(text);
  } catch (...) {
    return nullptr;
  }
}

// The value of the instant query's single sample for `instance`, or -1.
double QueryValue(int port, const std::string& query, const std::string& instance) {
  std::string encoded;
  Poco::URI::encode(query, "&=+?#", encoded);
  const nlohmann::json answer = ApiGet(port, "/api/v1/query?query=" + encoded);
  if (answer.is_null() || answer.value("status", "") != "success") return -1;
  for (const auto& r : answer["data"]["result"])
    if (r["metric"].value("instance", "") == instance) return std::stod(r["value"][1].get<std::string>());
  return -1;
}

TEST(MonitoringExamples, PrometheusScrapesTwoBridgesAndAlertsForTheOneThatStopped) {
  if (!Installed(PROMETHEUS)) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  const std::string key = "flotte-2026";
  tarvo::testing::TestDatabase db;
  Bridge a(key, db.ConnectionString()), b(key, db.ConnectionString());
  for (Bridge* bridge : {&a, &b})
    ASSERT_TRUE(WaitFor([&] { return tarvo::hosttest::PortAnswers(bridge->Port()); }, 30s)) << bridge->Output();
  const std::string instanceA = "127.0.0.1:" + std::to_string(a.Port());
  const std::string instanceB = "127.0.0.1:" + std::to_string(b.Port());

  // The example configuration, pointed at the two bridges with the key in
  // a password file, scraping and evaluating every second; the alert rules
  // with their waiting times shortened to match.
  TempFolder run;
  std::ofstream(run.Path() + "tarvo-key") << key;
  std::string config = ReadAll(kDocs + "prometheus.yml");
  const auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace(config, "scrape_interval: 60s", "scrape_interval: 1s");
  replace(config, "scrape_timeout: 10s", "scrape_timeout: 1s");
  replace(config, "evaluation_interval: 60s", "evaluation_interval: 1s");
  replace(config, "username: CHANGE-TO-THE-SECURITY-KEY", "username: " + key);
  replace(config, "/etc/prometheus/tarvo-key", run.Path() + "tarvo-key");
  replace(config, "bridge-kunde-0001.example.net:50600", instanceA);
  replace(config, "bridge-kunde-0002.example.net:50600", instanceB);
  std::ofstream(run.Path() + "prometheus.yml") << config;
  std::string rules = ReadAll(kDocs + "tarvo-alerts.yml");
  rules = std::regex_replace(rules, std::regex("for: \\d+[mh]"), "for: 2s");
  std::ofstream(run.Path() + "tarvo-alerts.yml") << rules;

  const int port = tarvo::testing::FreePort();
  fs::create_directories(run.Path() + "data");
  Process prometheus(
      {PROMETHEUS, "--config.file=" + run.Path() + "prometheus.yml", "--storage.tsdb.path=" + run.Path() + "data",
       "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
      run.Path() + "prometheus.log", run.Path());
  const auto log = [&] { return ReadAll(run.Path() + "prometheus.log"); };

  // Both bridges are up.
  ASSERT_TRUE(WaitFor(
      [&] {
        return QueryValue(port, "up{job=\"tarvo\"}", instanceA) == 1 &&
               QueryValue(port, "up{job=\"tarvo\"}", instanceB) == 1;
      },
      60s))
      << log();

  // A counter moves with the requests sent to one bridge.
  const std::string counter = "tarvo_http_requests_total{route=\"/v2/health\",status_class=\"2xx\"}";
  ASSERT_TRUE(WaitFor([&] { return QueryValue(port, counter, instanceA) >= 0; }, 30s)) << log();
  const double before = QueryValue(port, counter, instanceA);
  tarvo::server::TTarvoClient client("http://127.0.0.1:" + std::to_string(a.Port()), key);
  for (int i = 0; i < 5; ++i) ASSERT_NE(client.Send("GET", "/v2/health", "").Status, 401);
  EXPECT_TRUE(WaitFor([&] { return QueryValue(port, counter, instanceA) >= before + 5; }, 30s))
      << before << " " << QueryValue(port, counter, instanceA);
  EXPECT_EQ(QueryValue(port, "tarvo_database_up", instanceB), 1);

  // Bridge b stops: up goes to 0 and TarvoBridgeDown fires for b alone.
  b.Stop();
  bool fired = false;
  nlohmann::json alerts;
  WaitFor(
      [&] {
        alerts = ApiGet(port, "/api/v1/alerts");
        if (alerts.is_null()) return false;
        for (const auto& al : alerts["data"]["alerts"])
          if (al["labels"].value("alertname", "") == "TarvoBridgeDown" && al.value("state", "") == "firing") {
            EXPECT_EQ(al["labels"].value("instance", ""), instanceB);
            fired = true;
          }
        return fired;
      },
      60s);
  EXPECT_TRUE(fired) << alerts.dump() << "\n" << log();
  EXPECT_EQ(QueryValue(port, "up{job=\"tarvo\"}", instanceB), 0);
  EXPECT_EQ(QueryValue(port, "up{job=\"tarvo\"}", instanceA), 1);
}
#endif  // TARVOSERVER_BIN

}  // namespace
