// Appending captured bodies to the spool from several recording threads at once, as the event loops
// do once the memory budget is spent: by lanes (segments written at once) and threads.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "state/traffic/body_spool.h"

namespace {

using corvane::state::BodySpool;

// One spool per run, shared by its threads; made by the first thread to arrive.
struct SharedSpool {
  std::mutex mu;
  std::unique_ptr<BodySpool> spool;
  std::filesystem::path root;
  int users = 0;
};

void BM_SpoolArrivingBodies(benchmark::State& state) {
  static SharedSpool shared;
  const auto lanes = static_cast<std::size_t>(state.range(0));
  const auto body_bytes = static_cast<std::size_t>(state.range(1));
  {
    std::lock_guard lock(shared.mu);
    if (shared.users++ == 0) {
      char dir[] = "/var/tmp/corvane-spool-bench.XXXXXX";
      shared.root = ::mkdtemp(dir) ? dir : std::filesystem::temp_directory_path();
      BodySpool::Options options;
      options.root = shared.root;
      options.arriving_lanes = lanes;
      options.disk_reserve_bytes = 0;
      shared.spool = std::make_unique<BodySpool>(std::move(options));
    }
  }
  std::vector<uint8_t> body(body_bytes, 0x5a);
  std::vector<corvane::state::SpooledBody> kept;
  for (auto _ : state) {
    auto written = shared.spool->write(body, BodySpool::Stream::Arriving);
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
    // Hold a segment's worth, as the store does until it trims, then let it go.
    kept.push_back(std::move(*written));
    if (kept.size() * body_bytes >= (64u << 20)) kept.clear();
  }
  kept.clear();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_bytes));
  std::lock_guard lock(shared.mu);
  if (--shared.users == 0) {
    shared.spool.reset();
    std::error_code ignored;
    std::filesystem::remove_all(shared.root, ignored);
  }
}
BENCHMARK(BM_SpoolArrivingBodies)
    ->ArgNames({"lanes", "body"})
    ->Args({1, 1 << 20})
    ->Args({4, 1 << 20})
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
