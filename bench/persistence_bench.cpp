// Saving and loading JSON files in the data directory: a flushed save, a stale commit that must
// not touch the disk, the background writer's lookup, and a load.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <filesystem>

#include "scratch_dir.h"
#include "storage/persistence/json_text.h"
#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/save.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::storage::persistence;

using corvane::bench::scratch_dir;

nlohmann::json rule_list(int count) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back(
        {{"id", fmt::format("rule-{}", i)}, {"urlPattern", "https://api.example.com/*"}, {"enabled", true}});
  }
  return list;
}

// A save that lands: serialisation, temporary file, full flush, rename, folder flush.
void BM_WriteJsonSyncLanded(benchmark::State& state) {
  const fs::path dir = scratch_dir();
  const auto value = rule_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!write_json_sync(dir / "block_rules.json", value, "block rules")) state.SkipWithError("write failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteJsonSyncLanded)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// A stale commit must cost no more than the lock and a comparison: no file is opened.
void BM_CommitSuperseded(benchmark::State& state) {
  const fs::path path = scratch_dir() / "ssl_hosts.json";
  auto writer = path_writer(path);
  const auto stale = writer->take_sequence();
  { writer->hold().mark_committed(writer->take_sequence()); }
  for (auto _ : state) benchmark::DoNotOptimize(writer->commit(stale, path, "[]"));
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_CommitSuperseded);

// The caller's share of a background save: one lookup among many paths and an atomic increment.
void BM_PathWriterLookup(benchmark::State& state) {
  const fs::path dir = "/bench/data";
  for (int i = 0; i < 1000; ++i) path_writer(dir / fmt::format("workspaces/{}/block_rules.json", i));
  const fs::path path = dir / "workspaces/500/block_rules.json";
  for (auto _ : state) benchmark::DoNotOptimize(path_writer(path)->take_sequence());
}
BENCHMARK(BM_PathWriterLookup);

void BM_LoadJsonSync(benchmark::State& state) {
  const fs::path dir = scratch_dir();
  const fs::path path = dir / "block_rules.json";
  if (!write_json_sync(path, rule_list(static_cast<int>(state.range(0))), "block rules")) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(load_json_sync(path, parse_json_text));
  fs::remove_all(dir);
}
BENCHMARK(BM_LoadJsonSync)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
