#include <benchmark/benchmark.h>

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
  d.request.timestamp = {1740824130, 250'000'000};
  d.response = HttpResponse{"12345",
                            200,
                            {{"Date", "Sat, 01 Mar 2025 10:15:30 GMT"},
                             {"Content-Type", "application/json; charset=utf-8"},
                             {"Cache-Control", "no-store"}},
                            Bytes(64 * 1024, 'y'),
                            {1740824130, 480'000'000},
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

}  // namespace
