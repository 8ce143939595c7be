// Cost of one script rule run on a request: building the map, the call, and reading the result back.
#include <benchmark/benchmark.h>

#include "script/mapping.h"

namespace {

using namespace corvane::script;

constexpr const char* kHeaderRewrite = R"(
fn on_request(req) {
    req.headers["x-forwarded-by"] = "corvane";
    req.headers.remove("cookie");
    if req.path.starts_with("/api/") {
        req.headers["authorization"] = `Bearer ${req.query.token ?? "anonymous"}`;
    }
    if "x-debug" in req.headers { req.headers["x-trace"] = "on"; }
    req
}
)";

const HeaderList& browser_headers() {
  static const HeaderList h = {
      {"Host", "api.example.com"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0"},
      {"Accept", "application/json, text/plain, */*"},
      {"Accept-Language", "en-GB,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://app.example.com/dashboard"},
      {"Origin", "https://app.example.com"},
      {"Cookie", "session=abc123; theme=dark; _ga=GA1.2.3.4"},
      {"Connection", "keep-alive"},
      {"Sec-Fetch-Mode", "cors"},
      {"X-Debug", "1"},
  };
  return h;
}

void BM_HeaderRewriteRequestRun(benchmark::State& state) {
  ScriptRunner runner(nullptr);
  auto rule = runner.compile({"id", "Header rewrite", kHeaderRewrite});
  if (!rule) {
    state.SkipWithError(rule.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = runner.run_request(*rule, "GET", "https://api.example.com/api/v1/items?page=2&token=t0k",
                                     browser_headers(), std::nullopt);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_HeaderRewriteRequestRun);

// The engine call alone, on a map that is already built.
void BM_HeaderRewriteInvoke(benchmark::State& state) {
  ScriptRunner runner(nullptr);
  auto rule = runner.compile({"id", "Header rewrite", kHeaderRewrite});
  auto parts = corvane::base::parse_url("https://api.example.com/api/v1/items?page=2&token=t0k");
  Map map = build_request_map("GET", "https://api.example.com/api/v1/items?page=2&token=t0k", *parts,
                              headers_to_rhai_map(browser_headers()), "");
  for (auto _ : state) {
    auto result = runner.invoke(*rule, "on_request", true, map);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_HeaderRewriteInvoke);

// A loop-heavy script: the evaluator's raw speed per operation.
void BM_ArithmeticLoop(benchmark::State& state) {
  ScriptRunner runner(nullptr);
  auto rule = runner.compile(
      {"id", "Loop", "fn on_request(req) { let s = 0; for i in 0..1000 { s += i * 2; } req.s = s; req }"});
  for (auto _ : state) {
    auto result = runner.invoke(*rule, "on_request", true, {});
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ArithmeticLoop);

void BM_CompileHook(benchmark::State& state) {
  ScriptRunner runner(nullptr);
  for (auto _ : state) {
    auto rule = runner.compile({"id", "Header rewrite", kHeaderRewrite});
    benchmark::DoNotOptimize(rule);
  }
}
BENCHMARK(BM_CompileHook);

}  // namespace
