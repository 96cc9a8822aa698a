// The listener's framing of a typical platform request head: the head of a
// "/v2/query" as the platform sends it (about 500 bytes), fed whole and in
// the pieces a slow network delivers. Compare with BM_OneRowServer (the
// whole one-row query through the server) in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "server/protocol/TarvoClient.h"
#include "server/web/HttpFraming.h"

namespace {

std::string QueryHead() {
  const std::string key =
      "Pr\xC3\xBC"
      "fschl\xC3\xBC"
      "ssel-0815-abcdefghijklmnop";
  return "POST /v2/query HTTP/1.1\r\n"
         "Host: bridge.kunde.example:50600\r\n"
         "User-Agent: Platform-HttpClient/5.4 (+https://platform.example)\r\n"
         "Accept: application/octet-stream, */*;q=0.8\r\n"
         "Accept-Encoding: identity\r\n"
         "Authorization: " +
         tarvo::server::TTarvoClient("http://x", key).Authorization() +
         "\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 1372\r\n"
         "X-Request-Id: 6f1c2a7e-93b4-4d0a-8e55-2b7f3c9d1e40\r\n"
         "X-Forwarded-For: 203.0.113.17\r\n"
         "Connection: close\r\n"
         "\r\n";
}

void BM_ParseQueryHead(benchmark::State& state) {
  const std::string head = QueryHead();
  {
    tarvo::server::THeadParser check;
    check.Feed(head);
    if (!check.Done()) state.SkipWithError("the head is not read");
  }
  const size_t piece = state.range(0) == 0 ? head.size() : static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    tarvo::server::THeadParser parser;
    for (size_t at = 0; at < head.size() && !parser.Done(); at += piece)
      parser.Feed(head.data() + at, std::min(piece, head.size() - at));
    benchmark::DoNotOptimize(parser.Head().ContentLength);
  }
  state.counters["head_bytes"] = static_cast<double>(head.size());
}
BENCHMARK(BM_ParseQueryHead)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
