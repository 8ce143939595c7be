// Cost of the request scripts step with one trivial script: the chain alone, and the whole step
// with its matching and its hop to the blocking pool and back.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "../corvane-core/tests/support/tool_switches.h"
#include "base/blocking_pool.h"
#include "proxy/pipeline/context.h"
#include "proxy/pipeline/request_scripts.h"
#include "proxy/pipeline/script_runs.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_options.h"

namespace {

using namespace corvane;
using proxy::HeaderList;

constexpr const char* kTrivial = "fn on_request(req) { req.headers[\"x-bench\"] = \"1\"; req }";
constexpr const char* kUrl = "http://api.example/v1/items?page=2";

const HeaderList& headers() {
  static const HeaderList h = {{"Host", "api.example"},
                               {"User-Agent", "bench/1.0"},
                               {"Accept", "application/json"},
                               {"Accept-Encoding", "gzip, br"}};
  return h;
}

void BM_RequestScriptChainTrivial(benchmark::State& st) {
  auto runner = std::make_shared<script::ScriptRunner>(nullptr);
  auto rule = runner->compile({"b", "Bench", kTrivial});
  if (!rule) {
    st.SkipWithError(rule.error().c_str());
    return;
  }
  proxy::pipeline::RunnerScriptRuns runs(runner);
  const script::ScriptRuleCompiled* rules[] = {&*rule};
  for (auto _ : st) {
    auto out = proxy::pipeline::run_request_script_chain(
        runs, rules, {"GET", kUrl, headers(), std::nullopt, false}, nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RequestScriptChainTrivial);

void BM_ApplyRequestScriptsTrivial(benchmark::State& st) {
  auto dir = std::filesystem::temp_directory_path() / ("scripts-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    base::ThreadBlockingPool saves(1);
    state::AppStateOptions options;
    options.pool = &saves;
    auto state = state::AppState::create(dir, options);
    corvane::state::ToolSwitchesForTests::set(*state, corvane::models::RuleKind::Scripting, true);
    models::ScriptRule rule;
    rule.common.id = "b";
    rule.common.name = "Bench";
    rule.common.url_pattern = "http://api.example/*";
    rule.script = kTrivial;
    rule.run_on_request = true;
    if (auto added = state->rule_engine()->add(rule); !added) {
      st.SkipWithError(added.error().c_str());
      return;
    }
    proxy::pipeline::AppStateContext context(*state);
    boost::asio::io_context io;
    for (auto _ : st) {
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            auto out = co_await proxy::pipeline::apply_request_scripts(context, "1", "GET", kUrl, headers(),
                                                                       std::nullopt, std::nullopt);
            benchmark::DoNotOptimize(out);
          },
          boost::asio::detached);
      io.restart();
      io.run();
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ApplyRequestScriptsTrivial)->UseRealTime();

}  // namespace
