// The attachment pool end to end over loopback, each figure next to its
// baseline taken in turns in the same run (so drifts of a shared machine
// fall on both alike):
//
//   build/bin/bench_server --benchmark_filter=Pool
//
// BM_PoolOneRowInTurns      one-row "/v2/query", concurrency 1, DB-POOL=JA
//                           against DB-POOL=NEIN: medians and their ratio
// BM_PoolThroughputInTurns  successful requests per second with 16 clients
//                           pooled and unpooled, and with 64 clients pooled;
//                           the attachments seen in MON$ATTACHMENTS against
//                           the peak of attachments in use, and how many are
//                           left after the idle time
// BM_PoolTenThousandRowsInTurns  a 10,000-row "/v2/query" against the raw
//                           fetch of the same rows on a kept attachment
// BM_PoolClientsAgainstBare successful requests per second of the one-row
//                           query with 8, 16, 32 and 64 clients, each next
//                           to a bare listener that answers the same bytes
//                           without a module or a database (what the load
//                           client, loopback and one thread per connection
//                           allow on this machine)
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchSupport.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/PlatformProcess.h"
#include "common/testing/TestDatabase.h"
#include "server/protocol/TarvoClient.h"
#include "server/web/AttachmentPool.h"
#include "server/web/WebServer.h"

using namespace tarvo;
using namespace tarvo::server;
using tarvo::bench_server::Median;

namespace {

const char* const kKey = "pool-schluessel";
constexpr auto kIdleTime = std::chrono::seconds(2);
// Clients run this long before their requests are counted.
constexpr auto kWarmUp = std::chrono::milliseconds(500);

struct PoolEnvironment {
  testing::TestDatabase db{testing::TestDatabase::Schema::None};
  ServerContext context;
  std::unique_ptr<TWebServer> server;
  std::string url;

  PoolEnvironment() {
    db.Execute(
        "CREATE TABLE T_ROWS (NR INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), ORT VARCHAR(40), BETRAG DOUBLE "
        "PRECISION, MENGE INTEGER, DATUM TIMESTAMP, KZ CHAR(1), NOTIZ VARCHAR(100), PREIS NUMERIC(9,2), STATUS "
        "SMALLINT)");
    db.Execute(
        "CREATE PROCEDURE P_FILL (N INTEGER) AS DECLARE VARIABLE I INTEGER; BEGIN I = 0; WHILE (I < N) DO BEGIN "
        "I = I + 1; INSERT INTO T_ROWS VALUES (:I, 'Kunde ' || :I, 'Ort', :I * 1.25, :I, '2024-03-05 14:07:09', "
        "'J', 'Notiz', :I * 0.5, 1); END END");
    db.Execute("EXECUTE PROCEDURE P_FILL(10000)");
    // A short idle time, so that the release shows within the benchmark.
    context.Attachments = std::make_shared<TAttachmentPool>(
        TAttachmentPool::Options{.idleTime = kIdleTime, .interval = std::chrono::milliseconds(250)});
    server = bench_server::StartWebServer(context, kKey, db.ConnectionString(), url);
  }
  ~PoolEnvironment() { Konfiguration().DbPool = true; }
};

PoolEnvironment& Env() {
  static PoolEnvironment env;
  return env;
}

// User attachments to the database other than the asking one.
int64_t AttachmentsNow(db::TIBRQuery& count) {
  count.Open();
  const int64_t n = count.AsInteger(0);
  count.Close();
  return n;
}

// 200: true; 503: false; anything else throws.
bool OneRow(const TTarvoClient& client) {
  const TClientResponse r = client.PostEncrypted(
      "/v2/query",
      TTarvoClient::StatementBody({"SELECT NR, NAME, BETRAG, DATUM FROM T_ROWS WHERE NR = :NR", {{"NR", "5"}}}));
  if (r.Status == 503) return false;
  if (r.Status != 200) throw std::runtime_error("status " + std::to_string(r.Status));
  benchmark::DoNotOptimize(client.Decrypt(r.Body));
  return true;
}

// CPU seconds used so far by this process (load clients and server) and by
// the database server's processes. The database server is shared with
// whatever else runs on the machine, so the figure is an upper bound.
double OwnCpuSeconds() {
  rusage own{};
  getrusage(RUSAGE_SELF, &own);
  return double(own.ru_utime.tv_sec + own.ru_stime.tv_sec) + double(own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e6;
}

int64_t ThreadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double CpuSeconds() {
  double seconds = OwnCpuSeconds();
  for (const int pid : FindProcessesByName("firebird")) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (which may hold blanks): state is
    // field 3, utime and stime fields 14 and 15.
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::atof(field.c_str());
    seconds += ticks / double(sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

double Micros(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PoolOneRowInTurns(benchmark::State& state) {
  TTarvoClient client(Env().url, kKey);
  std::vector<double> pooled, unpooled;
  for (auto _ : state) {
    for (const bool pool : {true, false}) {
      Konfiguration().DbPool = pool;
      OneRow(client);  // the first request of a turn fills the pool
      for (int i = 0; i < 50; ++i) (pool ? pooled : unpooled).push_back(Micros([&] { OneRow(client); }));
    }
  }
  Konfiguration().DbPool = true;
  state.counters["pool_median_us"] = Median(pooled);
  state.counters["nopool_median_us"] = Median(unpooled);
  state.counters["ratio"] = Median(pooled) / Median(unpooled);
}
BENCHMARK(BM_PoolOneRowInTurns)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PoolThroughputInTurns(benchmark::State& state) {
  PoolEnvironment& env = Env();
  db::TIBRDATABASE witness;
  witness.SetDatabaseName(env.db.ConnectionString());
  witness.Open();
  db::TIBRQuery count(witness);
  count.SetSQL(
      "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  // Successful requests per second of `clients` clients for 1.5 s. Counting
  // starts after a warm-up, when the clients run and the pool has grown to
  // what they use: the figure is the steady rate, not the start of clients,
  // threads and attachments. With `witness`, MON$ATTACHMENTS is sampled
  // every 50 ms meanwhile and `seen` gets the most attachments seen; such
  // a phase does not count for the rates, since every sample makes each
  // busy attachment report to the database's monitoring.
  // `cpuPerRequest` gets the CPU time per successful request in
  // microseconds: [0] of clients, server and database server, [1] of
  // clients and server alone, [2] of the client threads alone.
  const auto rate = [&](int clients, bool witnessed, int64_t& seen, double& refusedPerSecond,
                        double* cpuPerRequest = nullptr) {
    std::atomic<bool> stop{false}, counting{false};
    std::atomic<long> ok{0}, refused{0};
    // CPU time of the client threads while counting, in nanoseconds.
    std::atomic<int64_t> clientCpu{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&] {
        TTarvoClient client(env.url, kKey);
        int64_t from = -1;
        while (!stop) {
          if (from < 0 && counting) from = ThreadCpuNanos();
          if (from >= 0 && !counting) {
            clientCpu += ThreadCpuNanos() - from;
            from = -2;
          }
          (OneRow(client) ? ok : refused)++;
        }
        if (from >= 0) clientCpu += ThreadCpuNanos() - from;
      });
    std::this_thread::sleep_for(kWarmUp);
    const auto t0 = std::chrono::steady_clock::now();
    counting = true;
    const long ok0 = ok, refused0 = refused;
    const double cpu0 = CpuSeconds(), own0 = OwnCpuSeconds();
    seen = 0;
    const auto end = t0 + std::chrono::milliseconds(1500);
    if (witnessed) {
      while (std::chrono::steady_clock::now() < end) {
        seen = std::max(seen, AttachmentsNow(count));
        witness.Commit();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    } else {
      std::this_thread::sleep_until(end);
    }
    const long ok1 = ok, refused1 = refused;
    counting = false;
    const double cpu1 = CpuSeconds(), own1 = OwnCpuSeconds();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& t : threads) t.join();
    refusedPerSecond = double(refused1 - refused0) / seconds;
    if (cpuPerRequest) {
      cpuPerRequest[0] = (cpu1 - cpu0) * 1e6 / double(std::max(ok1 - ok0, 1L));
      cpuPerRequest[1] = (own1 - own0) * 1e6 / double(std::max(ok1 - ok0, 1L));
      cpuPerRequest[2] = double(clientCpu) / 1e3 / double(std::max(ok1 - ok0, 1L));
    }
    return double(ok1 - ok0) / seconds;
  };
  std::vector<double> pool16, nopool16, pool64, refused64, paired16, paired64, cpu16, cpu64, pairedCpu, own16, own64,
      client16, client64;
  int round = 0;
  for (auto _ : state) {
    int64_t seen = 0;
    double refused = 0;
    double p16 = 0, n16 = 0, p64 = 0, c16[3] = {}, c64[3] = {};
    // Rounds alternate the order of their three phases (A B C, C B A), so
    // that a machine getting busier or quieter favours none of them.
    const auto phase = [&](int which) {
      Konfiguration().DbPool = which != 0;
      if (which == 0) n16 = rate(16, false, seen, refused);
      if (which == 1) p16 = rate(16, false, seen, refused, c16);
      if (which == 2) {
        p64 = rate(64, false, seen, refused, c64);
        refused64.push_back(refused);
      }
    };
    for (const int which : {0, 1, 2}) phase(round % 2 == 0 ? which : 2 - which);
    ++round;
    nopool16.push_back(n16);
    pool16.push_back(p16);
    pool64.push_back(p64);
    paired16.push_back(p16 / n16);
    paired64.push_back(p64 / p16);
    cpu16.push_back(c16[0]);
    cpu64.push_back(c64[0]);
    pairedCpu.push_back(c64[0] / c16[0]);
    own16.push_back(c16[1]);
    own64.push_back(c64[1]);
    client16.push_back(c16[2]);
    client64.push_back(c64[2]);
  }
  Konfiguration().DbPool = true;
  state.counters["pool16_per_s"] = Median(pool16);
  state.counters["nopool16_per_s"] = Median(nopool16);
  state.counters["pool64_per_s"] = Median(pool64);
  state.counters["refused64_per_s"] = Median(refused64);
  // Medians of the ratios of each round's own phases.
  state.counters["ratio16"] = Median(paired16);
  state.counters["ratio64_16"] = Median(paired64);
  state.counters["ratio64_16_min"] = *std::min_element(paired64.begin(), paired64.end());
  // What a request costs in CPU (this process and the database server),
  // with 16 and with 64 clients: unlike the rates, this hardly depends on
  // how much of the machine others take meanwhile.
  state.counters["cpu16_us"] = Median(cpu16);
  state.counters["cpu64_us"] = Median(cpu64);
  state.counters["cpu64_16"] = Median(pairedCpu);
  state.counters["own16_us"] = Median(own16);
  state.counters["own64_us"] = Median(own64);
  // Of that, the load clients' threads (the rest of own is the server).
  state.counters["client16_us"] = Median(client16);
  state.counters["client64_us"] = Median(client64);
  // Attachments seen beyond the peak in use (the held one, and requests
  // between taking and giving back), with 16 and with 64 clients: at most
  // 1 is the goal.
  int64_t mostSeen = 0;
  size_t peakInUse = 0;
  for (const int clients : {16, 64}) {
    int64_t seen = 0;
    double refused = 0;
    env.context.Attachments->ResetPeak();
    rate(clients, true, seen, refused);
    mostSeen = std::max(mostSeen, seen - int64_t(env.context.Attachments->PeakInUse()));
    peakInUse = std::max(peakInUse, env.context.Attachments->PeakInUse());
  }
  state.counters["peak_in_use"] = double(peakInUse);
  state.counters["seen_over_peak"] = double(mostSeen);
  // After the idle time only the held attachment stays.
  std::this_thread::sleep_for(kIdleTime + std::chrono::seconds(1));
  state.counters["after_idle"] = double(AttachmentsNow(count));
  witness.Commit();
}
BENCHMARK(BM_PoolThroughputInTurns)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PoolTenThousandRowsInTurns(benchmark::State& state) {
  TTarvoClient client(Env().url, kKey);
  db::TIBRDATABASE kept;
  kept.SetDatabaseName(Env().db.ConnectionString());
  kept.Open();
  const std::string sql = "SELECT * FROM T_ROWS";
  std::vector<double> server, raw;
  size_t rows = 0;
  for (auto _ : state) {
    raw.push_back(Micros([&] {
      db::TIBRQuery q(kept);
      q.SetSQL(sql);
      q.Open();
      std::string sink;
      rows = 0;
      while (!q.Eof()) {
        for (int i = 0; i < q.FieldCount(); ++i) sink += q.AsText(i);
        sink.clear();
        q.Next();
        ++rows;
      }
      q.Close();
      kept.Commit();
    }));
    server.push_back(Micros([&] {
      const TClientResponse r = client.PostEncrypted("/v2/query", TTarvoClient::StatementBody({sql, {}}));
      if (r.Status != 200) throw std::runtime_error("status " + std::to_string(r.Status));
      benchmark::DoNotOptimize(client.Decrypt(r.Body));
    }));
  }
  state.counters["rows"] = double(rows);
  state.counters["server_median_ms"] = Median(server) / 1000;
  state.counters["raw_median_ms"] = Median(raw) / 1000;
  state.counters["ratio"] = Median(server) / Median(raw);
}
BENCHMARK(BM_PoolTenThousandRowsInTurns)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// A listener that reads one request (head and Content-Length body) per
// connection and answers fixed bytes: one thread per connection from POCO's
// pool, as the real listener has, but no module and no database.
class BareListener {
 public:
  explicit BareListener(std::string answer) : answer_(std::move(answer)) {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 128);
    Poco::Net::TCPServerParams::Ptr params = new Poco::Net::TCPServerParams;
    params->setMaxThreads(256);
    params->setMaxQueued(64);
    server_ = std::make_unique<Poco::Net::TCPServer>(new Factory(answer_), socket, params);
    server_->start();
    url_ = "http://127.0.0.1:" + std::to_string(socket.address().port());
  }
  ~BareListener() { server_->stop(); }
  const std::string& Url() const { return url_; }

 private:
  class Connection : public Poco::Net::TCPServerConnection {
   public:
    Connection(const Poco::Net::StreamSocket& s, const std::string& answer) : TCPServerConnection(s), answer_(answer) {}
    void run() override {
      Poco::Net::StreamSocket& s = socket();
      s.setNoDelay(true);
      s.setReceiveTimeout(Poco::Timespan(10, 0));
      std::string in;
      char buffer[16384];
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        const int n = s.receiveBytes(buffer, sizeof buffer);
        if (n <= 0) return;
        in.append(buffer, static_cast<size_t>(n));
        const size_t end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          const size_t at = in.find("Content-Length: ");
          need = end + 4 + (at < end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0);
        }
      }
      s.sendBytes(answer_.data(), static_cast<int>(answer_.size()));
    }

   private:
    const std::string& answer_;
  };
  class Factory : public Poco::Net::TCPServerConnectionFactory {
   public:
    explicit Factory(const std::string& answer) : answer_(answer) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& s) override {
      return new Connection(s, answer_);
    }

   private:
    const std::string& answer_;
  };

  std::string answer_;
  std::string url_;
  std::unique_ptr<Poco::Net::TCPServer> server_;
};

// Successful requests per second of `clients` clients sending the one-row
// query to `url` for `time`, counted after the warm-up.
double OneRowRate(const std::string& url, int clients, std::chrono::milliseconds time) {
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      TTarvoClient client(url, kKey);
      while (!stop)
        if (OneRow(client)) ++ok;
    });
  std::this_thread::sleep_for(kWarmUp);
  const auto t0 = std::chrono::steady_clock::now();
  const long ok0 = ok;
  std::this_thread::sleep_until(t0 + time);
  const long ok1 = ok;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  return double(ok1 - ok0) / seconds;
}

// Requests per second of `threads` threads, each running the one-row query
// in a transaction of its own on a kept attachment, counted after the
// warm-up.
double KeptRate(const std::string& connection, int threads, std::chrono::milliseconds time) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&] {
      db::TIBRDATABASE database;
      database.SetDatabaseName(connection);
      database.Open();
      while (!stop) {
        db::TIBRQuery q(database);
        q.SetSQL("SELECT NR, NAME, BETRAG, DATUM FROM T_ROWS WHERE NR = :NR");
        q.SetParamInteger("NR", 5);
        q.Open();
        std::string sink;
        for (int c = 0; c < q.FieldCount(); ++c) sink += q.AsText(c);
        benchmark::DoNotOptimize(sink);
        q.Close();
        database.Commit();
        ++done;
      }
    });
  std::this_thread::sleep_for(kWarmUp);
  const auto t0 = std::chrono::steady_clock::now();
  const long done0 = done;
  std::this_thread::sleep_until(t0 + time);
  const long done1 = done;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  for (auto& t : workers) t.join();
  return double(done1 - done0) / seconds;
}

void BM_PoolClientsAgainstBare(benchmark::State& state) {
  PoolEnvironment& env = Env();
  Konfiguration().DbPool = true;
  // The server's own answer to the one-row query, head and body.
  TTarvoClient client(env.url, kKey);
  const TClientResponse r = client.PostEncrypted(
      "/v2/query",
      TTarvoClient::StatementBody({"SELECT NR, NAME, BETRAG, DATUM FROM T_ROWS WHERE NR = :NR", {{"NR", "5"}}}));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nDate: Sat, 12 Dec 2026 12:00:00 GMT\r\nServer: tarvoserver\r\n"
      "Connection: close\r\nContent-Type: " +
      r.ContentType + "\r\nContent-Length: " + std::to_string(r.Body.size()) + "\r\n\r\n" + r.Body;
  BareListener bare(answer);
  const auto time = std::chrono::milliseconds(1500);
  std::map<int, std::vector<double>> pooled, unmoduled, kept;
  for (auto _ : state) {
    for (const int clients : {8, 16, 32, 64}) {
      unmoduled[clients].push_back(OneRowRate(bare.Url(), clients, time));
      pooled[clients].push_back(OneRowRate(env.url, clients, time));
      // The database alone: as many threads as requests can be in the
      // database at once (up to the 32 modules), each on a kept attachment.
      if (clients <= 32) kept[clients].push_back(KeptRate(env.db.ConnectionString(), clients, time));
    }
  }
  for (const auto& [clients, rates] : kept) state.counters["db" + std::to_string(clients) + "_per_s"] = Median(rates);
  state.counters["db32_16"] = Median(kept[32]) / Median(kept[16]);
  for (const auto& [clients, rates] : pooled) {
    state.counters["pool" + std::to_string(clients) + "_per_s"] = Median(rates);
    state.counters["bare" + std::to_string(clients) + "_per_s"] = Median(unmoduled[clients]);
  }
  state.counters["pool64_16"] = Median(pooled[64]) / Median(pooled[16]);
  state.counters["bare64_16"] = Median(unmoduled[64]) / Median(unmoduled[16]);
}
BENCHMARK(BM_PoolClientsAgainstBare)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
