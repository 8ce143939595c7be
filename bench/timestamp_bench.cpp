// Timestamps as every stored exchange writes and reads them: RFC 3339 out, and parsing with and
// without an offset.
#include <benchmark/benchmark.h>

#include <string>

#include "base/timestamp.h"

namespace {

using corvane::base::Timestamp;

void BM_TimestampWrite(benchmark::State& state) {
  const Timestamp ts = *Timestamp::from_unix(1714550400, 123'456'000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    ts.append_rfc3339(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TimestampWrite);

void BM_TimestampRead(benchmark::State& state) {
  const std::string text = "2024-05-01T08:00:00.123456Z";
  for (auto _ : state) benchmark::DoNotOptimize(Timestamp::parse(text));
}
BENCHMARK(BM_TimestampRead);

void BM_TimestampReadWithOffset(benchmark::State& state) {
  const std::string text = "2024-05-01 10:00:00.123456789+02:00";
  for (auto _ : state) benchmark::DoNotOptimize(Timestamp::parse(text));
}
BENCHMARK(BM_TimestampReadWithOffset);

}  // namespace
