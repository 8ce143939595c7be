// What one stored rule costs: the resident memory the rule engine holds for each block rule (its
// record, compiled glob, host hint and snapshot entry), and the time the block question of a request
// takes for every 1,000 rules when none of them is for its host, so each one is looked at. The
// rules are those bench/bundle_rules_bench.sh imports: one host each, "https://t{i}.ads.example/*".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "rules/engine.h"

namespace {

using namespace corvane;

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

void BM_RuleCost(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const double before = resident_bytes();
  auto engine = rules::RuleEngine::create();
  engine->bulk_load([&] {
    for (uint64_t i = 0; i < n; ++i) {
      models::BlockRule rule;
      rule.common.id = fmt::format("blk-{}", i);
      rule.common.name = fmt::format("Tracker {}", i);
      rule.common.url_pattern = fmt::format("https://t{}.ads.example/*", i);
      (void)engine->add_block_rule(std::move(rule));
    }
  });
  const double held = resident_bytes() - before;
  const rules::ClientContext client;
  const std::string url = "http://127.0.0.1:8080/api/v1/orders?status=open";
  for (auto _ : state) benchmark::DoNotOptimize(engine->should_block(url, "GET", client));
  state.counters["bytes_per_rule"] = held / static_cast<double>(n);
  state.counters["ns_per_1000_rules"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(n) / 1000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RuleCost)->Arg(1000)->Arg(10'000)->Arg(100'000)->Arg(450'000)->Unit(benchmark::kMicrosecond);

}  // namespace
