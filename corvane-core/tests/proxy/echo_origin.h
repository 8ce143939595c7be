#pragma once
// An origin of our own on 127.0.0.1, clear or TLS (HTTP/1.1), that answers every request with its
// body byte for byte and every "x-" header back as "echo-" + its name with the value unchanged,
// and keeps the request heads it read. Options: drop the second request of every connection
// unanswered (a pooled connection gone stale), or switch to WebSocket on an Upgrade request (accepting the
// offered extensions) and echo every byte after the 101, or end each TLS connection after one answer,
// or close connections left idle, or answer before reading a request's body, or leave requests from
// the Nth of a connection on unanswered.

#include <openssl/ssl.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/ascii.h"
#include "certs/test_ca_support.h"
#include "http/answers.h"
#include "http/body_limit.h"
#include "proxy/http1/connection.h"

namespace corvane::testing {

class EchoOrigin {
 public:
  struct Options {
    const IssuedCert* cert = nullptr;  // TLS with this certificate; clear text without one
    bool drop_second_request = false;
    bool websocket = false;
    // Over TLS, each connection ends with close_notify after its first answer, as an origin that
    // restarts ends its idle connections; the pool still sees bytes waiting, not a closed socket.
    bool shutdown_after_answer = false;
    // Closes a kept-alive connection once it has waited this long for its next request, as an
    // origin's keep-alive timeout does.
    std::optional<std::chrono::steady_clock::duration> idle_close = std::nullopt;
    // Answers "early" as soon as a request's head is in, reads the body after that and then ends
    // the connection; `answered` runs on the origin's thread once the answer is out.
    bool answer_before_body = false;
    std::function<void()> answered = nullptr;
    // From this request of a connection on (counted from 0), reads each request and leaves it
    // unanswered until the client goes, as an origin stuck on a request does.
    std::optional<int> hold_from = std::nullopt;
  };

  explicit EchoOrigin(Options options)
      : options_(options), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (options_.cert) {
      tls_.use_certificate_chain(boost::asio::buffer(options_.cert->cert_pem));
      tls_.use_private_key(boost::asio::buffer(options_.cert->key_pem), boost::asio::ssl::context::pem);
    }
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoOrigin() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepts() const { return accepts_.load(); }
  // Connections this origin has ended.
  int closes() const { return closes_.load(); }
  std::vector<proxy::http1::RequestHead> heads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      ++accepts_;
      if (!options_.cert) {
        boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        continue;
      }
      boost::asio::co_spawn(io_, serve_tls(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve_tls(tcp::socket socket) {
    boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server, kNoThrow);
    if (!ec) co_await serve(std::move(stream));
  }

  template <class Stream>
  boost::asio::awaitable<void> serve(Stream stream) {
    proxy::http1::ConnectionOptions connection_options;
    connection_options.idle_timeout = options_.idle_close;
    auto conn = proxy::http1::ServerConnection<Stream>::create(std::move(stream), connection_options);
    for (int served = 0;; ++served) {
      auto req = co_await conn->read_request();
      if (!req || !*req) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back((*req)->head);
      }
      if (options_.answer_before_body) {
        auto written = co_await conn->write_response(http::build_response(200, http::full_body("early")));
        if (written && options_.answered) options_.answered();
        if (written) (void)co_await proxy::body_limit::collect_bounded(std::move((*req)->body), 64 << 20);
        break;
      }
      auto body = co_await proxy::body_limit::collect_bounded(std::move((*req)->body), 64 << 20);
      if (options_.hold_from && served >= *options_.hold_from) {
        (void)co_await conn->read_request();  // ends when the client goes
        break;
      }
      if (options_.drop_second_request && served == 1) break;
      proxy::HeaderList headers;
      for (const auto& [name, value] : (*req)->head.headers)
        if (base::ascii_lowercase(name).starts_with("x-")) headers.emplace_back("echo-" + name, value);
      const bool upgrade = options_.websocket && proxy::find_header((*req)->head.headers, "upgrade");
      if (upgrade) {
        headers.emplace_back("Upgrade", "websocket");
        headers.emplace_back("Connection", "Upgrade");
        headers.emplace_back("Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        // Extensions offered are accepted as offered.
        if (auto offered = proxy::find_header((*req)->head.headers, "sec-websocket-extensions"))
          headers.emplace_back("Sec-WebSocket-Extensions", std::string(*offered));
        auto written = co_await conn->write_response(
            http::build_response_with_headers(101, std::move(headers), http::empty_body()));
        if (!written) break;
        auto released = conn->release();
        co_await echo_bytes(std::move(released.stream), std::move(released.leftover));
        co_return;
      }
      auto response = http::build_response_with_headers(
          200, std::move(headers), http::full_body(body ? std::string(body->view()) : std::string()));
      auto written = co_await conn->write_response(std::move(response));
      if (!written || !conn->keep_alive()) break;
      if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        if (options_.shutdown_after_answer) {
          co_await conn->stream().async_shutdown(kNoThrow);
          break;
        }
      }
    }
    boost::system::error_code ignored;
    conn->stream().lowest_layer().close(ignored);
    ++closes_;
  }

  template <class Stream>
  static boost::asio::awaitable<void> echo_bytes(Stream stream, std::string early) {
    if (!early.empty()) co_await boost::asio::async_write(stream, boost::asio::buffer(early), kNoThrow);
    char buf[4096];
    while (true) {
      auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buf), kNoThrow);
      if (n > 0) co_await boost::asio::async_write(stream, boost::asio::buffer(buf, n), kNoThrow);
      if (ec) co_return;
    }
  }

  Options options_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::atomic<int> accepts_{0};
  std::atomic<int> closes_{0};
  mutable std::mutex mu_;
  std::vector<proxy::http1::RequestHead> heads_;
  std::thread thread_;
};

}  // namespace corvane::testing
