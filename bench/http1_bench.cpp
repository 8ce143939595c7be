// The per-request cost of the HTTP/1.1 layer: reading a browser's request head, turning its fields
// into the canonical pairs, and framing and writing a response head.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/ascii.h"
#include "http/answers.h"
#include "http/headers.h"
#include "proxy/http1/connection.h"
#include "proxy/http1/parser.h"
#include "proxy/http1/serializer.h"

namespace {

using namespace corvane::proxy;
namespace http = corvane::http;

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

// The record of how a client spelled its names, made for each request an intercepted HTTP/1.1
// client sends: a browser's Title-Case head (arg 0, nothing to record) and the same names in lower
// case (arg 1, every name recorded).
void BM_RecordHeaderCase(benchmark::State& state) {
  http1::RequestParser p;
  (void)p.put(kBrowserGet);
  HeaderList raw = p.head().headers;
  if (state.range(0) == 1)
    for (auto& pair : raw) corvane::base::ascii_lowercase_in_place(pair.first);
  for (auto _ : state) {
    auto record = http::HeaderCaseMap::record(raw);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_RecordHeaderCase)->Arg(0)->Arg(1);

// Writing the forwarded request head (the browser's names, grouped in lower case) to an origin:
// names as the list holds them (arg 0), Title-Case with no record (arg 1), and with the record of
// a client that wrote every name in lower case (arg 2).
void BM_WriteRequestHead(benchmark::State& state) {
  http1::RequestParser p;
  (void)p.put(kBrowserGet);
  const HeaderList forwarded = http::grouped_header_pairs(p.head().headers);
  http::HeaderCaseMap record;
  if (state.range(0) == 2) record = http::HeaderCaseMap::record(forwarded);  // all lower case
  const auto name_case = state.range(0) == 0 ? http1::NameCase::AsGiven : http1::NameCase::Recorded;
  const http1::RequestHead head{"GET", "/articles/2026/12/15/story.html?ref=home", 11, forwarded, record};
  std::string out;
  for (auto _ : state) {
    out.clear();
    http1::write_request_head(out, head, {name_case, {}});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteRequestHead)->Arg(0)->Arg(1)->Arg(2);

// An in-memory stream: reads hand out the input, writes are counted and dropped, so the figure is
// the HTTP layer's own cost rather than a socket's or a test stream's.
class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  MemoryStream(executor_type ex, std::string_view input) : ex_(std::move(ex)), input_(input) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(input_.data(), input_.size()));
          input_.remove_prefix(n);
          boost::system::error_code ec = n == 0 ? boost::asio::error::eof : boost::system::error_code();
          boost::asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::size_t n = boost::asio::buffer_size(b);
          written += n;
          boost::asio::post(ex_,
                            [h = std::move(handler), n]() mutable { h(boost::system::error_code(), n); });
        },
        token, buffers);
  }

  std::size_t written = 0;

 private:
  executor_type ex_;
  std::string_view input_;
};

boost::asio::awaitable<void> serve_all(std::shared_ptr<http1::ServerConnection<MemoryStream>> conn,
                                       std::string page) {
  while (true) {
    auto req = co_await conn->read_request();
    if (!req || !*req) co_return;
    auto pairs = canonical_header_pairs((*req)->head.headers);
    benchmark::DoNotOptimize(pairs.data());
    // Built outside the co_await: g++ 12 cannot hold a braced list across a suspension.
    HeaderList headers = {{"content-type", "text/html"}, {"cache-control", "no-store"}};
    auto response = http::build_response_with_headers(200, std::move(headers), http::full_body(page));
    auto w = co_await conn->write_response(std::move(response));
    if (!w || !conn->keep_alive()) co_return;
  }
}

// A keep-alive connection answering pipelined browser requests with a small page, through the
// same read, frame and write path a client connection takes.
void BM_ServeKeepAliveRequests(benchmark::State& state) {
  namespace asio = boost::asio;
  constexpr int kRequests = 64;
  std::string input;
  for (int i = 0; i < kRequests - 1; ++i) input += kBrowserGet;
  std::string last(kBrowserGet);
  last.replace(last.find("keep-alive"), 10, "close");
  input += last;
  const std::string page(1024, 'p');
  for (auto _ : state) {
    asio::io_context io;
    auto conn = http1::ServerConnection<MemoryStream>::create(MemoryStream(io.get_executor(), input));
    asio::co_spawn(io, serve_all(conn, page), asio::detached);
    io.run();
    benchmark::DoNotOptimize(conn->stream().written);
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_ServeKeepAliveRequests);

}  // namespace
