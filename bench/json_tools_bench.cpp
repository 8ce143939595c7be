// The JSON tools over large pastes: the document pipeline on 50 MiB (above the commands' 16 MiB
// limit, to measure throughput), a capped descendant query and a filter query on top of that parse,
// and on 16 MiB the format command body beside jq runs in the worker process. Aims: parsing at
// 100 MiB/s or more, a capped query adding at most 10% to its parse, a jq run costing at most three
// times the in-process format of the same document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "json_tools/document.h"
#include "json_tools/format.h"
#include "json_tools/jq.h"
#include "json_tools/jsonpath.h"
#include "json_tools/jsonpath_parser.h"

namespace {

namespace jt = corvane::json_tools;

std::string generate(std::size_t bytes) {
  std::string out = "[\n";
  for (std::size_t i = 0; out.size() < bytes - 200; ++i) {
    if (i) out += ",\n";
    fmt::format_to(std::back_inserter(out),
                   R"(  {{"id": {}, "name": "item {} \u00e9t\u00e9", "price": {}.50, "tags": ["a", "b{}"], )"
                   R"("active": {}, "owner": {{"id": "u-{:06x}", "score": 1.25e{}, "note": null}}}})",
                   i, i, i % 1000, i % 7, i % 3 ? "true" : "false", i, i % 20);
  }
  out += "\n]";
  return out;
}

const std::string& big() {
  static const std::string text = generate(50u << 20);
  return text;
}

const std::string& limit_sized() {
  static const std::string text = generate(jt::document::kMaxInputBytes - 1024);
  return text;
}

void bytes_per_second(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_JsonToolsParse50MiB(benchmark::State& state) {
  const std::string& text = big();
  for (auto _ : state) {
    auto v = jt::document::parse_any_size(text);
    if (!v) state.SkipWithError("the document did not parse");
    benchmark::DoNotOptimize(v);
  }
  bytes_per_second(state, big().size());
}
BENCHMARK(BM_JsonToolsParse50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void query_after_parse(benchmark::State& state, std::string_view expression) {
  const std::string& text = big();
  const auto query = jt::jsonpath::parser::parse(expression);
  for (auto _ : state) {
    auto v = jt::document::parse_any_size(text);
    auto selection = jt::jsonpath::select(*query, *v);
    if (!selection) state.SkipWithError("the query failed");
    benchmark::DoNotOptimize(selection);
  }
  bytes_per_second(state, text.size());
}

// Capped: the top-level walk stops at 10,001 nodes.
void BM_JsonToolsParseAndCappedDescendants50MiB(benchmark::State& state) {
  query_after_parse(state, "$..id");
}
BENCHMARK(BM_JsonToolsParseAndCappedDescendants50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uncapped inside the filter: every element is tested.
void BM_JsonToolsParseAndFilter50MiB(benchmark::State& state) {
  query_after_parse(state, "$[?@.owner.score > 1e18 && @.active == true].id");
}
BENCHMARK(BM_JsonToolsParseAndFilter50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonToolsFormat16MiB(benchmark::State& state) {
  const std::string& text = limit_sized();
  for (auto _ : state) {
    auto r = jt::format(text, {.indent = 2});
    if (!r) state.SkipWithError("format failed");
    benchmark::DoNotOptimize(r);
  }
  bytes_per_second(state, text.size());
}
BENCHMARK(BM_JsonToolsFormat16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void jq_run(benchmark::State& state, std::string_view filter) {
  const std::string& text = limit_sized();
  jt::jq::JqRunner runner(CORVANE_JQ_WORKER_PATH, jt::jq::JqLimits{.wait = std::chrono::seconds(60)});
  for (auto _ : state) {
    auto r = runner.run_jq(text, filter, {.indent = 2}, std::chrono::steady_clock::now());
    if (!r) state.SkipWithError(r.error().to_json().c_str());
    benchmark::DoNotOptimize(r);
  }
  bytes_per_second(state, text.size());
}

void BM_JsonToolsJqIdentity16MiB(benchmark::State& state) {
  jq_run(state, ".");
}
BENCHMARK(BM_JsonToolsJqIdentity16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonToolsJqIds16MiB(benchmark::State& state) {
  jq_run(state, "[.[] | .id]");
}
BENCHMARK(BM_JsonToolsJqIds16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JsonToolsJsonPathCommand16MiB(benchmark::State& state) {
  const std::string& text = limit_sized();
  for (auto _ : state) {
    auto r = jt::run_jsonpath(text, "$..owner.id", {.indent = 2});
    if (!r) state.SkipWithError("the query failed");
    benchmark::DoNotOptimize(r);
  }
  bytes_per_second(state, text.size());
}
BENCHMARK(BM_JsonToolsJsonPathCommand16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
