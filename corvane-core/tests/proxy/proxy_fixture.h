#pragma once
// The proxy port on 127.0.0.1 with real origins of our own on other ports, for tests that drive it
// with curl and raw sockets.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>

#include "origin_support.h"
#include "proxy/client_connection.h"
#include "proxy/helpers/script_runs.h"
#include "proxy/proxy_services.h"
#include "proxy/server.h"
#include "state/app_state.h"
#include "test_support.h"

namespace corvane::proxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using corvane::testing::TestOrigin;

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
// that switched protocols), echoes every byte that follows until the peer closes.
class CannedOrigin {
 public:
  explicit CannedOrigin(std::string answer, bool then_echo = false)
      : answer_(std::move(answer)),
        then_echo_(then_echo),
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
      std::string head;
      auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
      if (!rec)
        co_await asio::async_write(socket, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
      if (!rec && then_echo_) {
        // Bytes read past the head belong to the new protocol.
        head.erase(0, n);
        if (!head.empty())
          co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        asio::co_spawn(io_, EchoServer::echo(std::move(socket)), asio::detached);
        continue;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  }
  std::string answer_;
  bool then_echo_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class ProxyHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-proxy-test-{}-{}", ::getpid(), ++counter);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    state_ = state::AppState::for_tests(dir_);
    auto exchange_services =
        std::make_shared<ProxyServices>(*make_proxy_services(state_, process_os_lookup()));
    exchange_services->script_runs = script_runs_;
    auto handler = std::make_shared<ProxyConnectionHandler>(std::move(exchange_services));
    ProxyServerServices services{runtime_.executor(), state_->task_registry(), state_->tunnel_budget(),
                                 std::move(handler),  [] { return true; },     nullptr};
    ProxyServer server = ProxyServer::with_shutdown(0, false, std::move(services), shutdown_);
    auto listener = server.bind();
    ASSERT_TRUE(listener);
    proxy_ = *(*listener)->local_endpoint();
    auto receiver = server.subscribe_shutdown();
    run_ = asio::co_spawn(asio::make_strand(runtime_.io()),
                          ProxyServer::run_with_listener_until_shutdown(
                              std::move(server), std::move(*listener), std::move(receiver)),
                          asio::use_future);
  }
  void TearDown() override {
    shutdown_.send();
    if (run_.valid()) run_.wait_for(10s);
    state_->task_registry().abort_all();
    std::error_code ignored;  // background saves may still be writing into it
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string curl(const std::string& args) {
    return test::run_command(
        fmt::format("curl -s -S --max-time 10 -x http://127.0.0.1:{} {} 2>&1", proxy_.port(), args));
  }

  // Sends one request head, with "Connection: close" added, on a new connection and reads until
  // the proxy closes it.
  std::string raw(std::string head) {
    if (head.find("Connection: close") == std::string::npos)
      head.insert(head.size() - 2, "Connection: close\r\n");
    auto socket = test::connect_blocking(client_io_, proxy_);
    asio::write(socket, asio::buffer(head));
    return test::read_to_end(socket).first;
  }

  std::string origin_url(std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", origin_.port(), path);
  }

  // Set before SetUp to run script rules there instead of on the rule engine's runner.
  std::shared_ptr<const helpers::ScriptRuns> script_runs_;
  test::Runtime runtime_;
  asio::io_context client_io_;
  TestOrigin origin_{TestOrigin::Mode::Plain};
  std::filesystem::path dir_;
  std::shared_ptr<state::AppState> state_;
  ShutdownSender shutdown_;
  tcp::endpoint proxy_;
  std::future<std::expected<void, error::ProxyError>> run_;
};

}  // namespace corvane::proxy::testing
