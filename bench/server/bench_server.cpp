// bench_server: the envelope, the JSON row writer and the HTTP API end to
// end, each next to a raw baseline measured in the same run. A summary of
// the ratios is printed at the end.
//
//   build/bin/bench_server                       everything
//   build/bin/bench_server --benchmark_filter=Envelope
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/BenchSupport.h"
#include "common/IBTarvoDatabase.h"
#include "common/IBTarvoQuery.h"
#include "common/Konfiguration.h"
#include "common/testing/TestDatabase.h"
#include "server/protocol/Envelope.h"
#include "server/protocol/JSONSupport.h"
#include "server/protocol/TarvoClient.h"
#include "server/web/RowFormat.h"
#include "server/web/WebServer.h"

using namespace tarvo;
using namespace tarvo::server;
using tarvo::bench_server::Median;
using tarvo::bench_server::StatusKb;

namespace {

// 50 << 20 is 52,428,800 bytes. It sizes every payload and the stored blob, and the streaming
// benchmark checks the received body against it.
constexpr size_t kBlobSize = 50u << 20;
// The client, the in-process server and the host process all get this key. Make256BitKey and
// EncryptToBase64 derive from it too, so each side can decrypt what the other encrypted.
const char* const kKey = "bench-schluessel";

// Guards gResults, which Record writes and main reads back once all benchmarks have finished.
std::mutex gResultsMutex;
// Keyed by result name; a later Record with the same name overwrites the earlier value.
std::map<std::string, double> gResults;
void Record(const std::string& name, double value) {
  std::lock_guard lock(gResultsMutex);
  gResults[name] = value;
}

// Seed 3 makes every call return the same bytes, so the envelope benchmarks and the blob stored in
// T_BLOB work on identical data.
std::string Payload() {
  std::string p(kBlobSize, '\0');
  std::mt19937_64 rng(3);
  // The loop fills 8 bytes per step; kBlobSize is a multiple of 8, so no zero tail is left.
  for (size_t i = 0; i + 8 <= p.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(&p[i], &v, 8);
  }
  return p;
}

// ---- envelope -------------------------------------------------------------

void BM_EnvelopeEncryptBase64(benchmark::State& state) {
  const std::string payload = Payload();
  // work is transformed in place on every pass, so the payload copy keeps the original intact.
  std::string work = payload;
  // Preallocated to the exact encoded size, so the timed loop does no allocation for the output.
  std::string out(envelope::Base64EncodedSize(payload.size()), '\0');
  const auto key = envelope::Make256BitKey(kKey);
  for (auto _ : state) {
    envelope::AesCtrInPlace(key, work.data(), work.size(), true);
    envelope::Base64EncodeMimeTo(work, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts plaintext bytes, not Base64 output, so the MB/s figure compares directly with the raw
  // baseline.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_EnvelopeEncryptBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnvelopeDecodeDecrypt(benchmark::State& state) {
  // Encryption and encoding happen once before the loop; only decoding and decrypting are timed.
  const std::string text = envelope::EncryptToBase64(kKey, Payload());
  const auto key = envelope::Make256BitKey(kKey);
  for (auto _ : state) {
    // A fresh string per iteration, so allocation and first-touch page faults are part of this
    // timing.
    std::string data = envelope::Base64DecodeLenient(text);
    envelope::AesCtrInPlace(key, data.data(), data.size(), false);
    benchmark::DoNotOptimize(data.data());
  }
  // kBlobSize is used because data only exists inside the loop; it equals the decrypted length.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlobSize));
}
BENCHMARK(BM_EnvelopeDecodeDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into a buffer kept across iterations: the codec without the
// page faults of a fresh 50 MB allocation.
void BM_EnvelopeDecodeDecryptReusedBuffer(benchmark::State& state) {
  const std::string text = envelope::EncryptToBase64(kKey, Payload());
  const auto key = envelope::Make256BitKey(kKey);
  // Base64DecodedCapacity is an upper bound; the actual decoded length comes back as n and bounds
  // the decryption.
  std::string data(envelope::Base64DecodedCapacity(text.size()), '\0');
  for (auto _ : state) {
    const size_t n = envelope::Base64DecodeLenientTo(text, data.data());
    envelope::AesCtrInPlace(key, data.data(), n, false);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlobSize));
}
BENCHMARK(BM_EnvelopeDecodeDecryptReusedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Raw baseline: OpenSSL's AES-CTR and EVP_EncodeBlock on the same data.
void BM_RawOpenSslCtrEncodeBlock(benchmark::State& state) {
  const std::string payload = Payload();
  std::string work = payload;
  // Four characters per three bytes, plus room for the padded final group and EVP_EncodeBlock's
  // trailing NUL. For example, 52,428,800 / 3 * 4 = 69,905,064, and the 2 leftover bytes need 4
  // more characters plus the NUL, within the 8 spare.
  std::string out(payload.size() / 3 * 4 + 8, '\0');
  const auto key = envelope::Make256BitKey(kKey);
  for (auto _ : state) {
    // A new context per pass resets the counter to kInitialCounter, so each pass XORs the same
    // keystream. work therefore alternates between plaintext and ciphertext without changing the
    // cost.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(),
                       reinterpret_cast<const unsigned char*>(envelope::kInitialCounter.data()));
    int n = 0;
    // CTR is a stream mode, so one update writes exactly work.size() bytes in place.
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(work.data()), &n,
                      reinterpret_cast<const unsigned char*>(work.data()), int(work.size()));
    EVP_CIPHER_CTX_free(ctx);
    // EVP_EncodeBlock writes one unbroken Base64 text with no line breaks.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(work.data()),
                    int(work.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_RawOpenSslCtrEncodeBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- row writer -----------------------------------------------------------

void BM_RowWriter10000x10(benchmark::State& state) {
  // Ten mixed columns per row, converted as the query action converts them.
  struct Row {
    int64_t nr;
    std::string name, ort, notiz;
    double betrag, preis;
    DateTime datum;
    int menge, status;
    std::string kz;
  };
  std::vector<Row> rows;
  // Month 1..12 and day 1..28 are valid for every month; hour runs 0..23, minute and second 0..59.
  // For example, i = 30 gives 7/3 06:30:30. Every row with i % 7 == 0 carries a CR LF note, the
  // rest embedded quotes, and ort holds a two-byte UTF-8 character, so the writer's escaping is
  // exercised.
  for (int i = 0; i < 10000; ++i)
    rows.push_back({i,
                    "Kunde " + std::to_string(i),
                    "M\xC3\xBCnchen",
                    i % 7 ? "Notiz \"kurz\"" : "Zeile\r\nzwei",
                    i * 1.25,
                    i * 0.5,
                    {2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, 0},
                    i % 100,
                    i % 5,
                    "J"});
  // Member calls pick keys by index, so the output key order follows this array, not the struct's
  // field order.
  const std::string names[10] = {"nr", "name", "ort", "betrag", "menge", "datum", "kz", "notiz", "preis", "status"};
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string each pass, so the string's growth to full size is timed as well.
    std::string json;
    TJsonWriter w(json);
    w.BeginObject();
    w.Key("data");
    w.BeginArray();
    for (const Row& r : rows) {
      w.BeginObject();
      w.Member(names[0], std::to_string(r.nr));
      w.Member(names[1], r.name);
      w.Member(names[2], r.ort);
      w.Member(names[3], FormatFloatEnUS(r.betrag));
      w.Member(names[4], std::to_string(r.menge));
      w.Member(names[5], FormatIsoDateTime(r.datum));
      w.Member(names[6], r.kz);
      w.Member(names[7], r.notiz);
      w.Member(names[8], FormatFloatEnUS(r.preis));
      w.Member(names[9], std::to_string(r.status));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    // Every pass produces the same document, so the last size reported as json_bytes is the size
    // of one response.
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["json_bytes"] = double(bytes);
}
BENCHMARK(BM_RowWriter10000x10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- end to end -----------------------------------------------------------

struct Environment {
  // Starts with no schema; the constructor creates everything the end-to-end benchmarks query.
  testing::TestDatabase db{testing::TestDatabase::Schema::None};
  ServerContext context;
  std::unique_ptr<TWebServer> server;
  std::string url;

  // Tables, procedure, rows and blob are all in place before the server starts, so the first
  // request already sees the full data.
  Environment() {
    db.Execute(
        "CREATE TABLE T_ROWS (NR INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), ORT VARCHAR(40), BETRAG DOUBLE "
        "PRECISION, MENGE INTEGER, DATUM TIMESTAMP, KZ CHAR(1), NOTIZ VARCHAR(100), PREIS NUMERIC(9,2), STATUS "
        "SMALLINT)");
    db.Execute("CREATE TABLE T_BLOB (NR INTEGER NOT NULL PRIMARY KEY, DATEN BLOB SUB_TYPE 0)");
    db.Execute(
        "CREATE PROCEDURE P_FILL (N INTEGER) AS DECLARE VARIABLE I INTEGER; BEGIN I = 0; WHILE (I < N) DO BEGIN "
        "I = I + 1; INSERT INTO T_ROWS VALUES (:I, 'Kunde ' || :I, 'Ort', :I * 1.25, :I, '2024-03-05 14:07:09', "
        "'J', 'Notiz', :I * 0.5, 1); END END");
    db.Execute("EXECUTE PROCEDURE P_FILL(10000)");
    {
      // Committed and closed at the end of this scope, before StartWebServer.
      db::TIBRDATABASE c;
      c.SetDatabaseName(db.ConnectionString());
      c.Open();
      db::TIBRQuery q(c);
      q.SetSQL("INSERT INTO T_BLOB (NR, DATEN) VALUES (1, :D)");
      q.SetParamBlob("D", Payload());
      q.ExecSQL();
      c.Commit();
    }
    // StartWebServer fills url through its last argument.
    server = bench_server::StartWebServer(context, kKey, db.ConnectionString(), url);
  }
};

Environment& Env() {
  // A function-local static is built on first use, so filtered runs without end-to-end benchmarks
  // create no database. C++ guarantees one initialization even when eight benchmark threads reach
  // it together.
  static Environment env;
  return env;
}

const std::string kOneRowSql = "SELECT NR, NAME, BETRAG, DATUM FROM T_ROWS WHERE NR = :NR";
const std::string kManyRowsSql = "SELECT * FROM T_ROWS";

// Connects, queries and disconnects on every call, so connection setup is part of the raw
// baseline. Each field is read as text into sink, which is cleared per row so memory stays flat.
// rows receives the row count when given.
void RawQuery(const std::string& connection, const std::string& sql, bool withParam, size_t* rows = nullptr) {
  db::TIBRDATABASE c;
  c.SetDatabaseName(connection);
  c.Open();
  {
    db::TIBRQuery q(c);
    q.SetSQL(sql);
    if (withParam) q.SetParamText("NR", "5");
    q.Open();
    size_t n = 0;
    std::string sink;
    while (!q.Eof()) {
      for (int i = 0; i < q.FieldCount(); ++i) sink += q.AsText(i);
      sink.clear();
      q.Next();
      ++n;
    }
    if (rows) *rows = n;
  }
  c.Close();
}

// Decrypting the body is inside the timed call, so the server side pays for both envelope
// directions. A non-200 status throws rather than being timed as a success.
void ServerQuery(const TTarvoClient& client, const std::string& sql, bool withParam) {
  TRequestStatement s{sql, {}};
  if (withParam) s.Params.emplace_back("NR", "5");
  const TClientResponse r = client.PostEncrypted("/v2/query", TTarvoClient::StatementBody(s));
  if (r.Status != 200) throw std::runtime_error("status " + std::to_string(r.Status));
  benchmark::DoNotOptimize(client.Decrypt(r.Body));
}

// Times each call with steady_clock and keeps every sample; the median is stored via Record under
// name, which main's summary looks up.
template <typename F>
void TimedLoop(benchmark::State& state, const std::string& name, F&& once) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const double median = Median(us);
  state.counters["median_us"] = median;
  Record(name, median);
}

void BM_OneRowRaw(benchmark::State& state) {
  // Fetched before TimedLoop, so building the environment on first use is not timed.
  const std::string conn = Env().db.ConnectionString();
  TimedLoop(state, "one_row_raw_us", [&] { RawQuery(conn, kOneRowSql, true); });
}
BENCHMARK(BM_OneRowRaw)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_OneRowServer(benchmark::State& state) {
  TTarvoClient client(Env().url, kKey);
  TimedLoop(state, "one_row_server_us", [&] { ServerQuery(client, kOneRowSql, true); });
}
BENCHMARK(BM_OneRowServer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_OneRowRawThroughput(benchmark::State& state) {
  const std::string conn = Env().db.ConnectionString();
  for (auto _ : state) RawQuery(conn, kOneRowSql, true);
  state.SetItemsProcessed(state.iterations());
}
// Each of the 8 threads runs its own loop, and the summed items per second give the request rate.
BENCHMARK(BM_OneRowRawThroughput)->Threads(8)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_OneRowServerThroughput(benchmark::State& state) {
  TTarvoClient client(Env().url, kKey);
  for (auto _ : state) ServerQuery(client, kOneRowSql, true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneRowServerThroughput)->Threads(8)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The two throughputs above taken in turns, rounds of 1.5 s each with 8
// threads, so that drifts of the machine and of the database server fall
// on both alike: `ratio` is the median server rate over the median raw
// rate of the same rounds.
void BM_OneRowThroughputInTurns(benchmark::State& state) {
  const std::string conn = Env().db.ConnectionString();
  TTarvoClient client(Env().url, kKey);
  // rate divides completions by the time up to the last join. Requests still running at stop count
  // in both, e.g. 1,200 done in 1.6 s gives 750 per second.
  const auto rate = [](const std::function<void()>& request) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!stop) {
          request();
          ++done;
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto& t : threads) t.join();
    return double(done) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> raw, server;
  // Each iteration is one raw round then one server round, so Iterations(6) gives six pairs of
  // about 1.5 s each.
  for (auto _ : state) {
    raw.push_back(rate([&] { RawQuery(conn, kOneRowSql, true); }));
    server.push_back(rate([&] { ServerQuery(client, kOneRowSql, true); }));
  }
  state.counters["raw_per_s"] = Median(raw);
  state.counters["server_per_s"] = Median(server);
  // A ratio of the two medians, not the median of per-round ratios.
  state.counters["ratio"] = Median(server) / Median(raw);
  Record("one-row throughput in turns, server / raw", Median(server) / Median(raw));
}
BENCHMARK(BM_OneRowThroughputInTurns)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TenThousandRowsRaw(benchmark::State& state) {
  const std::string conn = Env().db.ConnectionString();
  size_t rows = 0;
  TimedLoop(state, "rows_raw_us", [&] { RawQuery(conn, kManyRowsSql, false, &rows); });
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_TenThousandRowsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TenThousandRowsServer(benchmark::State& state) {
  TTarvoClient client(Env().url, kKey);
  TimedLoop(state, "rows_server_us", [&] { ServerQuery(client, kManyRowsSql, false); });
}
BENCHMARK(BM_TenThousandRowsServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- memory of a server process streaming a 50 MB blob ---------------------

void BM_StreamPeakMemory(benchmark::State& state) {
  // Argument 0 tests the encrypted stream, which the client decrypts; argument 1 tests the plain
  // stream, whose body is taken as is.
  const std::string path = state.range(0) == 0 ? "/v2/stream" : "/v2/plainstream";
  for (auto _ : state) {
    Poco::Pipe in, out;
    // A separate process, so its peak resident memory can be read by pid without this benchmark's
    // own allocations mixing in.
    Poco::ProcessHandle ph =
        Poco::Process::launch(TARVO_WEBSERVER_HOST, {"0", Env().db.ConnectionString(), kKey}, &in, &out, nullptr);
    Poco::PipeInputStream fromHost(out);
    std::string ready;
    // The host is expected to print the word READY and then its port, whitespace-separated.
    fromHost >> ready;
    int port = 0;
    fromHost >> port;
    if (ready != "READY") {
      state.SkipWithError("host did not start");
      break;
    }
    TTarvoClient client("http://127.0.0.1:" + std::to_string(port), kKey);
    // Warm up: one small request, then take the baseline.
    client.PostEncrypted("/v2/query", R"({"sql":"SELECT 1 FROM RDB$DATABASE"})");
    // VmHWM is the peak resident set in kB. The warm-up request comes first, so one-time
    // allocations from a first request are already in the baseline.
    const long before = StatusKb(ph.id(), "VmHWM:");
    const TClientResponse r =
        client.PostEncrypted(path, TTarvoClient::StatementBody({"SELECT DATEN FROM T_BLOB WHERE NR = 1", {}}));
    const long after = StatusKb(ph.id(), "VmHWM:");
    // Only the size is checked, against the 50 MB blob stored by Environment.
    const size_t got = path == "/v2/stream" ? client.Decrypt(r.Body).size() : r.Body.size();
    in.close();
    // The child is reaped before the result is checked.
    ph.wait();
    if (got != kBlobSize) {
      state.SkipWithError("wrong size");
      break;
    }
    // kB to bytes. x_blob = growth / blob size, e.g. 60 MB of growth for the 50 MB blob reads 1.2.
    const double growth = double(after - before) * 1024.0;
    state.counters["peak_growth_MB"] = growth / (1 << 20);
    state.counters["x_blob"] = growth / double(kBlobSize);
    Record(path + " peak growth x blob", growth / double(kBlobSize));
  }
}
// One launch per argument, since each run starts and ends its own host process.
BENCHMARK(BM_StreamPeakMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The benchmarks are over; the lock just matches every other access to gResults.
  std::lock_guard lock(gResultsMutex);
  auto ratio = [&](const char* label, const char* a, const char* b) {
    // Printed only when both results exist, so a filtered run simply omits the line.
    if (gResults.count(a) && gResults.count(b)) std::printf("%-44s %.2f\n", label, gResults[a] / gResults[b]);
  };
  std::printf("\nsummary\n");
  ratio("one-row median latency, server / raw", "one_row_server_us", "one_row_raw_us");
  ratio("10,000 rows median, server / raw", "rows_server_us", "rows_raw_us");
  // std::map iterates in name order; only the peak-memory and in-turns results are printed here.
  for (const auto& [name, value] : gResults)
    if (name.find("peak") != std::string::npos || name.find("in turns") != std::string::npos)
      std::printf("%-44s %.2f\n", name.c_str(), value);
  return 0;
}
