// The local origin of bench/memory_bench.sh: HTTP/1.1 keep-alive on 127.0.0.1, "/bytes/<n>" answers
// n bytes (at most 64 MiB) of a fixed pattern that holds every byte value, with its Content-Length.
// Prints its port on the first line of standard output.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/helpers/response.h"
#include "proxy/http1/connection.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace corvane::proxy;

constexpr std::size_t kMaxBytes = 64u << 20;

// One shared copy per size asked for.
Bytes body_of(std::size_t size) {
  static std::mutex mu;
  static std::map<std::size_t, Bytes> made;
  std::lock_guard lock(mu);
  auto [it, fresh] = made.try_emplace(size);
  if (fresh) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    it->second = Bytes(std::move(text));
  }
  return it->second;
}

std::optional<std::size_t> size_in(std::string_view target) {
  constexpr std::string_view kPrefix = "/bytes/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  target = target.substr(0, target.find('?'));
  std::size_t size = 0;
  const auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), size);
  if (ec != std::errc{} || end != target.data() + target.size() || size > kMaxBytes) return std::nullopt;
  return size;
}

asio::awaitable<void> session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  auto conn = http1::ServerConnection<tcp::socket>::create(std::move(socket));
  while (true) {
    auto req = co_await conn->read_request();
    if (!req || !*req) co_return;
    HeaderList headers;
    headers.emplace_back("Content-Type", "application/octet-stream");
    const auto size = size_in((*req)->head.target);
    auto response = size ? helpers::build_response_with_headers(200, std::move(headers),
                                                                helpers::full_body(body_of(*size)))
                         : helpers::build_response_with_headers(
                               404, std::move(headers), helpers::full_body(std::string("no such path\n")));
    auto written = co_await conn->write_response(std::move(response));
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
