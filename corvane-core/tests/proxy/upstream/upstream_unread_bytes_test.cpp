// Origins that send bytes after a complete answer, through the real proxy: those bytes answer no
// request, so the upstream connection they arrived on must never carry the next one (which may
// come from another client) and be answered by them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <thread>

#include "proxy/running_proxy.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A whole answer, as an origin out of step would have the proxy read it for the next request.
constexpr std::string_view kInjected = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";

// Keeps every connection open. "/broken" gets `answer` followed by kInjected, in the same write
// or (with `late`) once the test calls `send_late`; any other target gets "real METHOD TARGET"
// (its length alone for HEAD).
class OutOfStepOrigin {
 public:
  OutOfStepOrigin(std::string answer, bool late)
      : answer_(std::move(answer)), late_(late), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OutOfStepOrigin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepts() const { return accepts_.load(); }

  // Writes kInjected on the connection that was answered "/broken", and waits until it is out.
  void send_late() {
    auto done = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          if (broken_socket_)
            co_await asio::async_write(*broken_socket_, asio::buffer(kInjected),
                                       asio::as_tuple(asio::use_awaitable));
        },
        asio::use_future);
    done.wait();
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepts_;
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    std::string buffer;
    while (true) {
      auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string line = buffer.substr(0, buffer.find("\r\n"));
      buffer.erase(0, n);
      const auto space = line.find(' ');
      const std::string method = line.substr(0, space);
      const std::string target = line.substr(space + 1, line.rfind(' ') - space - 1);
      std::string out;
      if (target == "/broken") {
        out = answer_;
        if (late_)
          broken_socket_ = socket;
        else
          out += kInjected;
      } else {
        const std::string body = fmt::format("real {} {}", method, target);
        out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size());
        if (method != "HEAD") out += body;
      }
      auto [wec, w] =
          co_await asio::async_write(*socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  std::string answer_;
  bool late_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepts_{0};
  std::shared_ptr<tcp::socket> broken_socket_;  // used on the origin's thread only
  std::thread thread_;
};

std::string request_head(std::string_view method, std::uint16_t port, std::string_view path) {
  return fmt::format("{} http://127.0.0.1:{}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", method, port, path,
                     port);
}

TEST(UpstreamUnreadBytesTest, BytesAfterACompleteAnswerNeverReachTheNextClient) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;  // what "/broken" gets before kInjected
    bool late;           // kInjected arrives after the first client has its answer
    std::string first_status;
    std::string first_body;  // as the proxy frames it
  };
  const Case cases[] = {
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, "204", ""},
      {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n", false, "304", ""},
      {"answer to HEAD with a body", "HEAD",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", kInjected.size(), kInjected), false,
       "200", ""},
      {"body longer than its length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "200",
       "ok"},
      {"chunked body with bytes behind it", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, "200",
       "2\r\nok\r\n0\r\n\r\n"},
      {"no content, the rest sent late", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true, "204", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutOfStepOrigin origin(c.answer, c.late);
    test::RunningProxy running;

    // Two client connections, one after the other, both to the same origin.
    const std::string first = running.request(request_head(c.method, origin.port(), "/broken"));
    EXPECT_TRUE(first.starts_with("HTTP/1.1 " + c.first_status)) << first;
    EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), c.first_body) << first;
    if (c.late) origin.send_late();
    const std::string second = running.request(request_head("GET", origin.port(), "/second"));

    EXPECT_TRUE(second.starts_with("HTTP/1.1 200")) << second;
    EXPECT_TRUE(second.ends_with("\r\n\r\nreal GET /second")) << second;
    EXPECT_EQ(second.find("injected"), std::string::npos) << second;
    EXPECT_EQ(origin.accepts(), 2);
  }
}

// The check that drops those connections keeps the ones that ended cleanly.
TEST(UpstreamUnreadBytesTest, AConnectionWhoseAnswersEndCleanlyIsReused) {
  OutOfStepOrigin origin("", false);
  test::RunningProxy running;
  for (const char* method : {"GET", "HEAD", "GET"}) {
    const std::string answer = running.request(request_head(method, origin.port(), "/clean"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  EXPECT_EQ(origin.accepts(), 1);
}

}  // namespace
}  // namespace corvane::proxy
