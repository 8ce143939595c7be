// The Unicode text helpers' cost: trimming white space around a host name.
#include <benchmark/benchmark.h>

#include "base/unicode.h"

namespace {

void BM_TrimWhiteSpace(benchmark::State& state) {
  const std::string text = "\u00A0  api.example.com \t";
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::trim_white_space(text));
}
BENCHMARK(BM_TrimWhiteSpace);

}  // namespace
