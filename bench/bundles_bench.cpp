// Scenario bundles of about 100 MiB, nearly all of it embedded Map Local files: the import of a
// bundle file (read, preview, staging, commit) and the export tool (build, both digests, the
// durable write). Reports each phase's time and the process's peak resident memory above what it
// held before (the peak is reset just before), beside the bundle's size; the aim is a peak under
// four times the bundle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/blocking_pool.h"
#include "mcp/tools/bundles.h"
#include "models/json_form.h"
#include "process_memory.h"
#include "state/app_state.h"
#include "state/bundles/scenario_bundles.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

using bench::reset_peak_rss;
using bench::status_mib;

// Four local-file rules of 18 MiB each: about 100 MiB of Base64 in the file.
models::ScenarioBundle big_bundle() {
  models::ScenarioBundle b;
  b.metadata.name = "Big";
  b.tool_states = {true, true, true, true, true};
  for (int i = 0; i < 4; ++i) {
    models::MapLocalRule rule;
    rule.common.id = fmt::format("rule-{}", i);
    rule.common.name = fmt::format("fixture {}", i);
    rule.common.url_pattern = fmt::format("http://127.0.0.1/big/{}*", i);
    rule.local_path = fmt::format("/source/fixture-{}.bin", i);
    std::string bytes(18u << 20, static_cast<char>('a' + i));
    b.rules.map_local.push_back({rule,
                                 base::base64_encode(std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
                                 "bin"});
    b.scenario_rule_refs.map_local.push_back(rule.common.id);
  }
  return b;
}

void BM_ScenarioBundleImportExport(benchmark::State& bench) {
  std::string pattern = (fs::temp_directory_path() / "corvane-bundle-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  const fs::path data = root / "data";
  fs::create_directories(data);
  const fs::path source = root / "big.corvane-scenario.json";
  {
    const std::string text = models::json_form::write_pretty(big_bundle());
    std::ofstream(source, std::ios::binary) << text;
  }
  const double bundle_mib = static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0);

  auto app = state::AppState::for_tests(data);
  base::ThreadBlockingPool pool(2);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  double import_s = 0, export_s = 0, import_peak = 0, export_peak = 0, baseline = 0;
  for (auto _ : bench) {
    baseline = status_mib("VmRSS:");
    reset_peak_rss();
    auto started = std::chrono::steady_clock::now();
    mcp::tools::bundles::ImportScenarioBundleInput in{app->active_workspace_id(), source.string(),
                                                      mcp::tools::bundles::McpSharedRuleDisposition::Merge};
    auto imported =
        boost::asio::co_spawn(io, mcp::tools::bundles::import(app, pool, in), boost::asio::use_future).get();
    import_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    import_peak = status_mib("VmHWM:") - baseline;
    if (!imported.success) {
      bench.SkipWithError(imported.error.value_or("import failed").c_str());
      break;
    }

    baseline = status_mib("VmRSS:");
    reset_peak_rss();
    started = std::chrono::steady_clock::now();
    mcp::tools::bundles::ExportScenarioBundleInput out{app->active_workspace_id(), *imported.scenario_id,
                                                       (root / "out.json").string()};
    auto exported =
        boost::asio::co_spawn(io, mcp::tools::bundles::export_inner(app, pool, out), boost::asio::use_future)
            .get();
    export_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    export_peak = status_mib("VmHWM:") - baseline;
    if (!exported.success) bench.SkipWithError(exported.error.value_or("export failed").c_str());
  }
  work.reset();
  runner.join();
  bench.counters["bundle_MiB"] = bundle_mib;
  bench.counters["import_s"] = import_s;
  bench.counters["import_peak_above_MiB"] = import_peak;
  bench.counters["export_s"] = export_s;
  bench.counters["export_peak_above_MiB"] = export_peak;
  app.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_ScenarioBundleImportExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
