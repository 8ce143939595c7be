// The per-request cost of the HTTP/1.1 layer: reading a browser's request head, turning its fields
// into the canonical pairs, and framing and writing a response head.
#include <benchmark/benchmark.h>

#include "proxy/headers.h"
#include "proxy/http1/parser.h"
#include "proxy/http1/serializer.h"

namespace {

using namespace corvane::proxy;

constexpr std::string_view kBrowserGet =
    "GET http://news.example.test/articles/2026/12/15/story.html?ref=home&utm_source=feed HTTP/1.1\r\n"
    "Host: news.example.test\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: http://news.example.test/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f9c2a1b7e3d4c5a9b8e7f6a5d4c3b2a; theme=dark; consent=1; "
    "_ga=GA1.2.123456789.1700000000\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Priority: u=0, i\r\n"
    "\r\n";

void BM_ParseBrowserRequestHead(benchmark::State& state) {
  for (auto _ : state) {
    http1::RequestParser p;
    auto r = p.put(kBrowserGet);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(p.head().headers.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBrowserGet.size()));
}
BENCHMARK(BM_ParseBrowserRequestHead);

void BM_CanonicalHeaderPairs(benchmark::State& state) {
  http1::RequestParser p;
  (void)p.put(kBrowserGet);
  const auto& raw = p.head().headers;
  for (auto _ : state) {
    auto pairs = canonical_header_pairs(raw);
    benchmark::DoNotOptimize(pairs.data());
  }
}
BENCHMARK(BM_CanonicalHeaderPairs);

void BM_WriteResponseHead(benchmark::State& state) {
  const HeaderList origin = {{"content-type", "text/html; charset=utf-8"},
                             {"cache-control", "private, max-age=0"},
                             {"content-encoding", "br"},
                             {"vary", "Accept-Encoding"},
                             {"etag", "\"5f2b-1a2b3c4d\""},
                             {"set-cookie", "session=4f9c2a1b7e3d4c5a; Path=/; HttpOnly"},
                             {"x-request-id", "9d3c1f7e-2b4a-4c8e-9f1d-3a5b7c9e1f2a"}};
  const auto date = http1::http_date(std::chrono::system_clock::now());
  std::string out;
  for (auto _ : state) {
    http1::ResponseHead head{11, 200, {}, origin};
    auto framing = http1::frame_response(head, {"GET", 11, true}, 48213);
    out.clear();
    http1::write_response_head(out, head, {http1::NameCase::Lower, date});
    benchmark::DoNotOptimize(framing);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteResponseHead);

}  // namespace
