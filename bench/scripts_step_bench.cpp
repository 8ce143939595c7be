// Cost of the request scripts step with one trivial script: the chain alone, and the whole step
// with its matching and its hop to the blocking pool and back.
#include <benchmark/benchmark.h>

#include "proxy/helpers/request_scripts.h"
#include "proxy/helpers/script_runs.h"
#include "script/runner.h"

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
  proxy::helpers::RunnerScriptRuns runs(runner);
  const script::ScriptRuleCompiled* rules[] = {&*rule};
  for (auto _ : st) {
    auto out = proxy::helpers::run_request_script_chain(
        runs, rules, {"GET", kUrl, headers(), std::nullopt, false}, nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RequestScriptChainTrivial);

}  // namespace
