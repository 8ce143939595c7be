// The block question every request asks: rules passed over by their host hint, rules that run
// their glob each time, and a worst-case glob.
#include <benchmark/benchmark.h>

#include <string>

#include "rules/engine.h"
#include "rules/glob.h"

namespace {

using namespace corvane;

models::BlockRule block_rule(int i, std::string pattern) {
  models::BlockRule rule;
  rule.common.id = "rule-" + std::to_string(i);
  rule.common.url_pattern = std::move(pattern);
  return rule;
}

// The block question on every request: many rules for other hosts (passed over by their host hint)
// and one that matches last.
void BM_ShouldBlockAmongHostRules(benchmark::State& state) {
  auto engine = rules::RuleEngine::create();
  const int64_t others = state.range(0);
  engine->bulk_load([&] {
    for (int i = 0; i < others; ++i)
      (void)engine->add_block_rule(block_rule(i, "https://host" + std::to_string(i) + ".example.com/*"));
    auto last = block_rule(-1, "*://api.example.com/v1/*/orders*");
    last.common.priority = -1;
    (void)engine->add_block_rule(last);
  });
  const rules::ClientContext client;
  const std::string url = "https://api.example.com/v1/users/12345/orders?status=open&limit=50";
  for (auto _ : state) benchmark::DoNotOptimize(engine->should_block(url, "GET", client));
}
BENCHMARK(BM_ShouldBlockAmongHostRules)->Arg(10)->Arg(1000);

// Rules without a host hint run their glob on every request.
void BM_ShouldBlockGlobsOnly(benchmark::State& state) {
  auto engine = rules::RuleEngine::create();
  engine->bulk_load([&] {
    for (int i = 0; i < state.range(0); ++i)
      (void)engine->add_block_rule(block_rule(i, "*://*/never-" + std::to_string(i) + "/**"));
  });
  const rules::ClientContext client;
  const std::string url = "https://api.example.com/v1/users/12345/orders?status=open&limit=50";
  for (auto _ : state) benchmark::DoNotOptimize(engine->should_block(url, "GET", client));
}
BENCHMARK(BM_ShouldBlockGlobsOnly)->Arg(10)->Arg(100);

void BM_GlobMatchWorstCase(benchmark::State& state) {
  const auto glob = rules::GlobPattern::compile("*a*a*a*a*a*a*a*a*b");
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(glob->matches(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GlobMatchWorstCase)->Arg(2048);

}  // namespace
