// Upstream layer: building the forwarded request of a browser-like request, and one pooled
// HTTP/1.1 round trip (checkout, send, read, check-in) to a local origin over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "http/answers.h"
#include "proxy/http1/connection.h"
#include "proxy/upstream/connect.h"
#include "proxy/upstream/forward.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvane::proxy;
namespace http = corvane::http;

// Cookie stands here twice, and Connection beside Proxy-Connection, so the input holds a repeated
// name and hop-by-hop fields as well as plain ones.
const HeaderList kBrowserHeaders = {
    {"Host", "www.example.com"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.5"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Connection", "keep-alive"},
    {"Proxy-Connection", "keep-alive"},
    {"Cookie", "session=abcdef0123456789; theme=dark"},
    {"Cookie", "consent=yes"},
    {"Upgrade-Insecure-Requests", "1"},
    {"Sec-Fetch-Dest", "document"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-Site", "none"},
    {"Sec-Fetch-User", "?1"},
    {"Referer", "https://www.example.com/start"},
};

void BM_BuildForwardRequest(benchmark::State& state) {
  // Built once outside the loop, so the timing covers building the request and not setting up the
  // target.
  upstream::ForwardTarget target{"GET",
                                 "/path/to/page?q=1",
                                 pool::PoolScheme::Https,
                                 "www.example.com",
                                 443,
                                 upstream::UpstreamVersion::Http1};
  for (auto _ : state) {
    auto req = upstream::build_forward_request(target, kBrowserHeaders, std::nullopt);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_BuildForwardRequest);

// Owns one accepted connection for its whole life: the socket moves into the coroutine's frame and
// closes with it. Requests are answered one after another until reading fails, no further request
// comes, or the connection is not to be kept alive.
asio::awaitable<void> serve(tcp::socket socket) {
  auto conn = http1::ServerConnection<tcp::socket>::create(std::move(socket));
  while (true) {
    auto req = co_await conn->read_request();
    if (!req || !*req) co_return;
    auto written =
        co_await conn->write_response(http::build_response(200, http::full_body(std::string("ok"))));
    if (!written || !conn->keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  while (true) {
    // as_tuple hands the error back as a value, so a failed accept ends the loop quietly instead
    // of throwing.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Detached, so the loop returns to accepting at once while the connection is served on the
    // same io_context.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<bool> round_trip(const upstream::UpstreamServices& services, std::uint16_t port) {
  auto acquired =
      co_await upstream::acquire_upstream(services, "127.0.0.1", port, pool::PoolScheme::Http, true);
  if (!acquired) co_return false;
  upstream::ForwardTarget target{"GET",       "/",  pool::PoolScheme::Http,
                                 "127.0.0.1", port, upstream::UpstreamVersion::Http1};
  auto request = upstream::build_forward_request(target, {}, std::nullopt);
  auto response = co_await acquired->sender.send_request(std::move(*request));
  if (!response) co_return false;
  while (true) {
    // The body is read through to its end before the connection goes back to the pool, so no bytes
    // of this response are left for the next one.
    auto frame = co_await response->body->next_frame();
    if (!frame || !*frame) break;
  }
  // The body is dropped before the sender is moved into the pool, so this exchange holds nothing
  // of a connection that another may take.
  response->body.reset();
  services.pool->checkin(acquired->key, std::move(acquired->sender), acquired->peer_addr);
  co_return true;
}

void BM_PooledHttp1RoundTrip(benchmark::State& state) {
  asio::io_context origin_io;
  // Port 0 lets the kernel pick a free port; local_endpoint() tells below which one it was.
  tcp::acceptor acceptor(origin_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(origin_io, accept_loop(acceptor), asio::detached);
  std::thread origin_thread([&] { origin_io.run(); });

  upstream::UpstreamServices services{pool::ConnectionPool::create(std::chrono::seconds(90), 8),
                                      std::make_shared<upstream::DirectDialer>(),
                                      std::make_shared<corvane::state::UpstreamTrustStore>()};
  asio::io_context io;
  const auto port = acceptor.local_endpoint().port();
  for (auto _ : state) {
    auto done = asio::co_spawn(io, round_trip(services, port), asio::use_future);
    // Once run() has used up its work the context stays stopped. Without restart() the next run()
    // would return at once, and done.get() would wait forever.
    io.restart();
    io.run();
    if (!done.get()) state.SkipWithError("round trip failed");
  }
  // Locals die in reverse order, so io goes before services. Clearing here drops the idle
  // connections while io still exists.
  services.pool->clear();
  // accept_loop always has an accept pending, so run() would not return by itself and join() would
  // block.
  origin_io.stop();
  origin_thread.join();
}
// Wall-clock time, because part of each round trip is spent in the origin's thread and CPU time of
// this one would miss it.
BENCHMARK(BM_PooledHttp1RoundTrip)->UseRealTime();

}  // namespace
