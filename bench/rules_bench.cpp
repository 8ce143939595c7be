// The block question every request asks: rules passed over by their host hint, rules that run
// their glob each time, and worst-case globs: the longest pattern a rule may hold, in each shape
// that costs most, against a 64 KiB URL.
#include <benchmark/benchmark.h>

#include <string>

#include "base/limits.h"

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
      (void)engine->add(block_rule(i, "https://host" + std::to_string(i) + ".example.com/*"));
    auto last = block_rule(-1, "*://api.example.com/v1/*/orders*");
    last.common.priority = -1;
    (void)engine->add(last);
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
      (void)engine->add(block_rule(i, "*://*/never-" + std::to_string(i) + "/**"));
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

// Patterns as long as a rule may hold, each repeating one piece: many "*" parts, one long part of
// "?", one of plain characters, one of sets, and "**" components, against a 64 KiB URL that holds
// the pattern's longest run of plain characters, so no substring test turns it away. The long part
// of "?", plain characters or sets needs a "c" after it, which the URL holds only near its start:
// it is sought through the whole URL in vain. CPU per match on the 16-core machine under load:
//   shape        before (cc5365e)   after
//   stars           3,045 ms        0.06 ms   many "*" parts, each found at once
//   any-chars       2,613 ms        6-11 ms   one part of 8,189 tokens: 128 words per character
//   literal            11 ms        0.27 ms   glibc's linear memmem
//   sets              691 ms        1.3-2 ms  one part of 1,364 sets: 22 words per character
//   components      1,139 ms        0.06 ms
// The 200,000-token rule of the report, refused now, took 17 s per match before.
void BM_GlobLongestPatternLongUrl(benchmark::State& state) {
  const size_t limit = base::kRuleLimits.url_pattern_bytes;
  const auto repeat = [&](std::string head, std::string_view piece, std::string_view tail) {
    while (head.size() + piece.size() + tail.size() <= limit) head += piece;
    return head + std::string(tail);
  };
  const int64_t shape = state.range(0);
  const std::string pattern = shape == 0   ? repeat("", "*a", "*b")
                              : shape == 1 ? repeat("*", "?", "c*")
                              : shape == 2 ? repeat("*", "a", "c*")
                              : shape == 3 ? repeat("*", "[a-z/]", "c*")
                                           : repeat("https://origin.example/", "**/a/", "b");
  std::string url = shape == 4 ? "https://origin.example/" : "https://origin.example/c";
  while (url.size() < 65'535) url += shape == 4 ? "a/" : "a";
  if (shape != 4) url += "b";
  const auto glob = rules::GlobPattern::compile(pattern);
  if (!glob) {
    state.SkipWithError(glob.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(glob->matches(url));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_GlobLongestPatternLongUrl)->ArgName("shape")->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// A pattern of the report's length is refused before it is read.
void BM_GlobRefusesOverlongPattern(benchmark::State& state) {
  std::string pattern;
  while (pattern.size() < 400'000) pattern += "*a";
  for (auto _ : state) benchmark::DoNotOptimize(rules::GlobPattern::compile(pattern).has_value());
}
BENCHMARK(BM_GlobRefusesOverlongPattern);

}  // namespace
