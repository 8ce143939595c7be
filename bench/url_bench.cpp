// URL parsing of request URLs (plain, to be normalised, international) and the UTF-8 checks and
// lowercasing run over captured bodies.
#include <benchmark/benchmark.h>

#include <string>

#include "base/unicode.h"
#include "base/url.h"

namespace {

using corvane::base::parse_url;

// The proxy parses every request URL: the typical one is ASCII with a path and a query.
void BM_ParseRequestUrl(benchmark::State& state) {
  const std::string url =
      "https://api.example.com/v1/users/12345/orders?status=open&limit=50&sort=-created_at";
  for (auto _ : state) benchmark::DoNotOptimize(parse_url(url));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * url.size()));
}
BENCHMARK(BM_ParseRequestUrl);

void BM_ParseShortUrl(benchmark::State& state) {
  const std::string url = "http://example.com/";
  for (auto _ : state) benchmark::DoNotOptimize(parse_url(url));
}
BENCHMARK(BM_ParseShortUrl);

// Dot segments, percent-encoding and an IPv6 host.
void BM_ParseUrlThatNeedsNormalising(benchmark::State& state) {
  const std::string url = "HTTP://[0:0:0:0:0:0:0:1]:8080/a/./b/../c d/%2e%2E/{x}?q=a b&r='1'#frag ment";
  for (auto _ : state) benchmark::DoNotOptimize(parse_url(url));
}
BENCHMARK(BM_ParseUrlThatNeedsNormalising);

// An international domain goes through libidn2.
void BM_ParseInternationalUrl(benchmark::State& state) {
  const std::string url =
      "https://m\xC3\xBCnchen.example/stra\xC3\x9F"
      "e?q=1";
  for (auto _ : state) benchmark::DoNotOptimize(parse_url(url));
}
BENCHMARK(BM_ParseInternationalUrl);

// Captured bodies are mostly valid UTF-8: checking and borrowing must stay near memory speed.
void BM_DecodeValidBody(benchmark::State& state) {
  std::string body;
  while (body.size() < 64 * 1024)
    body += "{\"name\":\"caf\xC3\xA9\",\"items\":[1,2,3],\"note\":\"plain ascii text\"}";
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::decode_utf8_lossy(body).text().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeValidBody);

void BM_LowercaseBody(benchmark::State& state) {
  std::string body;
  while (body.size() < 64 * 1024)
    body += "Content-Type: Application/JSON; \xC3\x89T\xC3\x89 \xCE\x9F\xCE\xA3 ";
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::to_lowercase(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LowercaseBody);

}  // namespace
