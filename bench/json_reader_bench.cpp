// The pull reader over a rule file of about 1 MB, against nlohmann's tree parser of the same
// text: the reader must beat building a tree, since every rule file load goes through it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/json_reader.h"

namespace {

using corvane::base::JsonKind;
using corvane::base::JsonReader;

const std::string& rule_file() {
  static const std::string text = [] {
    std::string out = "[\n";
    for (int i = 0; out.size() < 1'000'000; ++i) {
      if (i) out += ",\n";
      out += fmt::format(
          R"(  {{"id": "5f0c{:08x}-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "name": "Map api call {} \u2192 local",)"
          R"( "urlPattern": "https://api.example.com/v1/items/{}/*", "enabled": {}, "method": {},)"
          R"( "priority": {}, "tags": {{"team": "web", "ticket": "CV-{}"}}, "responseHeaders": [{{"name":)"
          R"( "content-type", "value": "application/json"}}], "createdAt": "2024-05-01T12:00:00Z",)"
          R"( "updatedAt": "2024-05-02T08:30:00.123+02:00"}})",
          i, i, i, i % 3 != 0 ? "true" : "false", i % 2 ? R"("GET")" : "null", i % 10 - 5, i);
    }
    out += "\n]";
    return out;
  }();
  return text;
}

// Reads every token the way a record reader does: keys by view, strings decoded, numbers
// converted.
std::size_t pull_all(const std::string& text) {
  JsonReader reader(text);
  std::size_t tokens = 0;
  std::string open;  // 'a' or 'o' per open container
  for (;;) {
    const auto kind = reader.peek();
    if (!kind) return 0;
    ++tokens;
    switch (*kind) {
      case JsonKind::Null:
        (void)reader.read_null();
        break;
      case JsonKind::Bool:
        (void)reader.read_bool();
        break;
      case JsonKind::Number:
        (void)reader.read_number("i32");
        break;
      case JsonKind::String:
        benchmark::DoNotOptimize(reader.read_string());
        break;
      case JsonKind::Array:
        (void)reader.begin_array();
        open += 'a';
        break;
      case JsonKind::Object:
        (void)reader.begin_object();
        open += 'o';
        break;
    }
    for (;;) {
      if (open.empty()) return reader.finish() ? tokens : 0;
      if (open.back() == 'o') {
        const auto key = reader.next_key();
        if (!key) return 0;
        if (*key) break;
      } else {
        const auto more = reader.has_next_element();
        if (!more) return 0;
        if (*more) break;
      }
      open.pop_back();
    }
  }
}

void BM_JsonReaderPull(benchmark::State& state) {
  const std::string& text = rule_file();
  if (pull_all(text) == 0) state.SkipWithError("the rule file did not read");
  for (auto _ : state) benchmark::DoNotOptimize(pull_all(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReaderPull)->Unit(benchmark::kMillisecond);

void BM_JsonReaderSkip(benchmark::State& state) {
  const std::string& text = rule_file();
  for (auto _ : state) {
    JsonReader reader(text);
    benchmark::DoNotOptimize(reader.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReaderSkip)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = rule_file();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
