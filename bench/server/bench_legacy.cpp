// The legacy JSON text escaping (part of bench_server):
//
//   build/bin/bench_server --benchmark_filter='LegacyEscape'
//
// LegacyEscape8MB: EscapeJsonText of an 8 MB value with a "/" every 64
//   bytes and a line break every 256, beside the raw baseline of copying
//   the same bytes into a string of the escaped size (LegacyEscape8MBCopy).
//   Both report bytes per second of input.
#include <benchmark/benchmark.h>

#include <string>

#include "server/web/DataModul.h"

namespace {

std::string SlashyValue() {
  std::string value(8 << 20, 'a');
  for (size_t i = 63; i < value.size(); i += 64) value[i] = '/';
  for (size_t i = 255; i < value.size(); i += 256) value[i] = '\n';
  return value;
}

void BM_LegacyEscape8MB(benchmark::State& state) {
  const std::string value = SlashyValue();
  for (auto _ : state) {
    std::string escaped = tarvo::server::EscapeJsonText(value);
    benchmark::DoNotOptimize(escaped.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(value.size()));
}
BENCHMARK(BM_LegacyEscape8MB)->Unit(benchmark::kMillisecond);

void BM_LegacyEscape8MBCopy(benchmark::State& state) {
  const std::string value = SlashyValue();
  const size_t escapedSize = tarvo::server::EscapeJsonText(value).size();
  for (auto _ : state) {
    std::string copy;
    copy.reserve(escapedSize);
    copy.append(value);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(value.size()));
}
BENCHMARK(BM_LegacyEscape8MBCopy)->Unit(benchmark::kMillisecond);

}  // namespace
