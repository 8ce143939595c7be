#pragma once
// Small origins of our own on 127.0.0.1 for the proxy's end-to-end tests: one that echoes every
// byte (a tunnel's far end), and one that answers every request with the same bytes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

namespace corvane::proxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Echoes every byte back on each accepted connection, for CONNECT tunnels.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  static asio::awaitable<void> echo(tcp::socket socket) {
    char buf[4096];
    while (true) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0)
        co_await asio::async_write(socket, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Answers every request head with the same bytes, then closes; or, with `then_echo` (an origin
// that switched protocols), echoes every byte that follows until the peer closes. Connections are
// served one after the other, or with `concurrent` each on its own (a slow reader then holds up
// no other).
class CannedOrigin {
 public:
  explicit CannedOrigin(std::string answer, bool then_echo = false, bool concurrent = false)
      : answer_(std::move(answer)),
        then_echo_(then_echo),
        concurrent_(concurrent),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CannedOrigin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (concurrent_) {
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        continue;
      }
      co_await serve(std::move(socket));
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (!rec) co_await asio::async_write(socket, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
    if (!rec && then_echo_) {
      // Bytes read past the head belong to the new protocol.
      head.erase(0, n);
      if (!head.empty())
        co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      asio::co_spawn(io_, EchoServer::echo(std::move(socket)), asio::detached);
      co_return;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  std::string answer_;
  bool then_echo_;
  bool concurrent_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace corvane::proxy::testing
