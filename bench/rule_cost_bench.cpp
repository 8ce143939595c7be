// What one stored rule costs: the memory the rule engine holds for each block rule (its record,
// compiled glob, host hint, store and snapshot entries), and the time the block question of a request
// takes for every 1,000 rules when none of them is for its host, so each one is looked at. The
// rules are those bench/bundle_rules_bench.sh imports: one host each, "https://t{i}.ads.example/*".
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include <fmt/format.h>

#include "rules/engine.h"

#ifdef CORVANE_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace {

using namespace corvane;

// Bytes the allocator has handed out and not had back: unlike the resident size, it does not depend
// on what earlier benchmarks left cached.
double allocated_bytes() {
#ifdef CORVANE_WITH_JEMALLOC
  uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  (void)mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof(allocated);
  (void)mallctl("stats.allocated", &allocated, &size, nullptr, 0);
  return static_cast<double>(allocated);
#else
  return static_cast<double>(mallinfo2().uordblks);
#endif
}

void BM_RuleCost(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const double before = allocated_bytes();
  auto engine = rules::RuleEngine::create();
  engine->bulk_load([&] {
    for (uint64_t i = 0; i < n; ++i) {
      models::BlockRule rule;
      rule.common.id = fmt::format("blk-{}", i);
      rule.common.name = fmt::format("Tracker {}", i);
      rule.common.url_pattern = fmt::format("https://t{}.ads.example/*", i);
      (void)engine->add(std::move(rule));
    }
  });
  const double held = allocated_bytes() - before;
  const rules::ClientContext client;
  const std::string url = "http://127.0.0.1:8080/api/v1/orders?status=open";
  for (auto _ : state) benchmark::DoNotOptimize(engine->should_block(url, "GET", client));
  state.counters["bytes_per_rule"] = held / static_cast<double>(n);
  state.counters["time_per_1000_rules"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RuleCost)->Arg(1000)->Arg(10'000)->Arg(100'000)->Arg(450'000)->Unit(benchmark::kMicrosecond);

}  // namespace
