// A local origin for the proxy benchmark and the soak harness: HTTP/1.1 keep-alive on 127.0.0.1,
// "/small" answers 13 bytes, "/1m" one MiB, and "/endless" a chunked body of 16 KiB pieces every
// 20 ms that only ends when the peer goes away (a transfer still running when the proxy stops), and
// "/bytes/<n>" n bytes of a fixed pattern (up to 64 MiB; the memory benchmark's answers).
// Prints its port on the first line of standard output.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/answers.h"
#include "proxy/http1/connection.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvane::proxy;
namespace http = corvane::http;

const SharedBytes kSmall(std::string("hello, world\n"));
const SharedBytes kLarge(std::string(1 << 20, 'x'));
const SharedBytes kPiece(std::string(16 * 1024, 'e'));

// Never at its end and of no announced size, so the answer goes out chunked until a write fails.
class EndlessBody final : public BodyStream {
 public:
  asio::awaitable<BodyResult> next_frame() override {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::optional<BodyFrame>(BodyFrame::shared(kPiece));
  }
  bool is_end_stream() const override { return false; }
  std::optional<std::uint64_t> exact_size() const override { return std::nullopt; }
};

constexpr std::size_t kMaxPatternBytes = 64u << 20;

// One shared copy per size asked for.
SharedBytes pattern_of(std::size_t size) {
  static std::mutex mu;
  static std::map<std::size_t, SharedBytes> made;
  std::lock_guard lock(mu);
  auto [it, fresh] = made.try_emplace(size);
  if (fresh) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    it->second = SharedBytes(std::move(text));
  }
  return it->second;
}

// The size "/bytes/<n>" asks for; none for another path or a size that is no number or too large.
std::optional<std::size_t> pattern_size(std::string_view target) {
  constexpr std::string_view kPrefix = "/bytes/";
  const auto at = target.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  target.remove_prefix(at + kPrefix.size());
  target = target.substr(0, target.find('?'));
  std::size_t size = 0;
  const auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), size);
  if (ec != std::errc{} || end != target.data() + target.size() || size > kMaxPatternBytes)
    return std::nullopt;
  return size;
}

ProxyBody body_for(std::string_view target) {
  if (target.ends_with("/1m")) return http::full_body(kLarge);
  if (target.ends_with("/endless")) return std::make_unique<EndlessBody>();
  return http::full_body(kSmall);
}

Response response_for(std::string_view target) {
  HeaderList headers;
  if (target.find("/bytes/") != std::string_view::npos) {
    headers.emplace_back("Content-Type", "application/octet-stream");
    const auto size = pattern_size(target);
    if (!size)
      return http::build_response_with_headers(404, std::move(headers),
                                               http::full_body(std::string("no such path\n")));
    return http::build_response_with_headers(200, std::move(headers), http::full_body(pattern_of(*size)));
  }
  headers.emplace_back("Content-Type", "text/plain");
  return http::build_response_with_headers(200, std::move(headers), body_for(target));
}

asio::awaitable<void> session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  auto conn = http1::ServerConnection<tcp::socket>::create(std::move(socket));
  while (true) {
    auto req = co_await conn->read_request();
    if (!req || !*req) co_return;
    auto written = co_await conn->write_response(response_for((*req)->head.target));
    if (!written || !conn->keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
