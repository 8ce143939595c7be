// Costs of the records every exchange and rule passes through: a request summary built from a
// typical exchange, compact texts, and a rule's canonical digest.
#include <benchmark/benchmark.h>

#include "models/block_rule.h"
#include "models/canonical_rule.h"
#include "models/request_summary.h"

namespace {

using corvane::models::Bytes;
using corvane::models::HttpResponse;
using corvane::models::RequestDetails;
using corvane::models::RequestSummary;

RequestDetails typical_exchange() {
  RequestDetails d;
  d.request.id = "12345";
  d.request.method = "POST";
  d.request.url = "https://api.example.com/v2/orders/42/items?expand=price&limit=50";
  d.request.headers = {{"Host", "api.example.com"},         {"User-Agent", "Mozilla/5.0 (Macintosh)"},
                       {"Accept", "application/json"},      {"Content-Type", "application/json"},
                       {"Authorization", "Bearer abc.def"}, {"Cookie", "session=0123456789abcdef"}};
  d.request.body = Bytes(2048, 'x');
  d.request.timestamp = *corvane::base::Timestamp::from_unix(1740824130, 250'000'000);
  d.response = HttpResponse{"12345",
                            200,
                            {{"Date", "Sat, 01 Mar 2025 10:15:30 GMT"},
                             {"Content-Type", "application/json; charset=utf-8"},
                             {"Cache-Control", "no-store"}},
                            Bytes(64 * 1024, 'y'),
                            *corvane::base::Timestamp::from_unix(1740824130, 480'000'000),
                            {}};
  d.meta.remote_address = "203.0.113.7:443";
  d.meta.http_version = "HTTP/2";
  return d;
}

void BM_SummaryFromDetails(benchmark::State& state) {
  const RequestDetails d = typical_exchange();
  for (auto _ : state) benchmark::DoNotOptimize(RequestSummary::from_details(d));
}
BENCHMARK(BM_SummaryFromDetails);

void BM_SummaryCompactText(benchmark::State& state) {
  const RequestSummary row = RequestSummary::from_details(typical_exchange());
  std::string out;
  for (auto _ : state) {
    out.clear();
    corvane::models::json_form::append_compact(out, row);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SummaryCompactText);

corvane::models::BlockRule typical_block_rule() {
  corvane::models::BlockRule r;
  r.common.id = "3f2b9c1e-8a47-4d2e-9b1a-6c5d4e3f2a10";
  r.common.name = "Analytics from Chrome";
  r.common.url_pattern = "*://*.analytics.example.com/*";
  r.common.method = "POST";
  r.common.tags = {{"team", "web"}, {"env", "qa"}};
  r.common.created_at = *corvane::base::Timestamp::from_unix(1714550400, 120'000'000);
  r.common.updated_at = *corvane::base::Timestamp::from_unix(1714550460, 0);
  r.action.value = corvane::models::BlockAction::Hang{5000};
  r.client =
      corvane::models::BlockClientTarget{corvane::models::BlockClientTarget::Application{"Google Chrome"}};
  return r;
}

void BM_RuleCompactText(benchmark::State& state) {
  const auto rule = typical_block_rule();
  std::string out;
  for (auto _ : state) {
    out.clear();
    corvane::models::json_form::append_compact(out, rule);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RuleCompactText);

void BM_RuleCanonicalDigest(benchmark::State& state) {
  const auto rule = typical_block_rule();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::models::canonical_digest(rule));
}
BENCHMARK(BM_RuleCanonicalDigest);

}  // namespace
