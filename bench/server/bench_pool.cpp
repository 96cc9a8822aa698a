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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchSupport.h"
#include "common/IBTarvo.h"
#include "common/Konfiguration.h"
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
      "/v2/query", TTarvoClient::StatementBody({"SELECT NR, NAME, BETRAG, DATUM FROM T_ROWS WHERE NR = :NR",
                                                {{"NR", "5"}}}));
  if (r.Status == 503) return false;
  if (r.Status != 200) throw std::runtime_error("status " + std::to_string(r.Status));
  benchmark::DoNotOptimize(client.Decrypt(r.Body));
  return true;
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
  // Successful requests per second of `clients` clients for 1.5 s, and the
  // most attachments seen meanwhile.
  const auto rate = [&](int clients, int64_t& seen, double& refusedPerSecond) {
    std::atomic<bool> stop{false};
    std::atomic<long> ok{0}, refused{0};
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&] {
        TTarvoClient client(env.url, kKey);
        while (!stop) (OneRow(client) ? ok : refused)++;
      });
    seen = 0;
    const auto end = t0 + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      seen = std::max(seen, AttachmentsNow(count));
      witness.Commit();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    refusedPerSecond = double(refused) / seconds;
    return double(ok) / seconds;
  };
  std::vector<double> pool16, nopool16, pool64, refused64;
  int64_t mostSeen = 0;
  size_t peakInUse = 0;
  for (auto _ : state) {
    int64_t seen = 0;
    double refused = 0;
    Konfiguration().DbPool = false;
    nopool16.push_back(rate(16, seen, refused));
    Konfiguration().DbPool = true;
    env.context.Attachments->ResetPeak();
    pool16.push_back(rate(16, seen, refused));
    mostSeen = std::max(mostSeen, seen - int64_t(env.context.Attachments->PeakInUse()));
    env.context.Attachments->ResetPeak();
    pool64.push_back(rate(64, seen, refused));
    refused64.push_back(refused);
    mostSeen = std::max(mostSeen, seen - int64_t(env.context.Attachments->PeakInUse()));
    peakInUse = std::max(peakInUse, env.context.Attachments->PeakInUse());
  }
  state.counters["pool16_per_s"] = Median(pool16);
  state.counters["nopool16_per_s"] = Median(nopool16);
  state.counters["ratio16"] = Median(pool16) / Median(nopool16);
  state.counters["pool64_per_s"] = Median(pool64);
  state.counters["refused64_per_s"] = Median(refused64);
  state.counters["ratio64_16"] = Median(pool64) / Median(pool16);
  state.counters["peak_in_use"] = double(peakInUse);
  // Attachments seen beyond the peak in use (the held one, and requests
  // between taking and giving back): at most 1 is the goal.
  state.counters["seen_over_peak"] = double(mostSeen);
  // After the idle time only the held attachment stays.
  std::this_thread::sleep_for(kIdleTime + std::chrono::seconds(1));
  state.counters["after_idle"] = double(AttachmentsNow(count));
  witness.Commit();
}
BENCHMARK(BM_PoolThroughputInTurns)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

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

}  // namespace
