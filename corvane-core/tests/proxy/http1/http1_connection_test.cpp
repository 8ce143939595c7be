// HTTP/1.1 connections over streams that deliver tiny reads: keep-alive, 100-continue, framing by
// method and version, trailers, broken bodies, tunnels, and failures that never give a wrong answer.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <functional>

#include "base/limits.h"
#include "http/answers.h"
#include "http/body_limit.h"
#include "proxy/http1/connection.h"
#include "proxy/test_util.h"

namespace corvane::proxy::http1 {
namespace {

namespace asio = boost::asio;
namespace beast_test = boost::beast::test;
using Handler = std::function<asio::awaitable<Response>(IncomingRequest&)>;
using testing::ScriptedBody;

ConnectionOptions fixed_date() {
  ConnectionOptions o;
  o.date = [] { return std::string("Tue, 15 Dec 2026 19:22:56 GMT"); };
  return o;
}

// Answers each request with its method, target and whole body.
asio::awaitable<Response> echo(IncomingRequest& req) {
  auto body = co_await body_limit::collect_bounded(std::move(req.body), 1 << 20);
  if (!body) co_return http::error_response(400, "Failed to read request body");
  co_return http::build_response_with_headers(
      200, {{"Content-Type", "text/plain"}},
      http::full_body(req.head.method + " " + req.head.target + " " + std::string(body->view())));
}

// The per-connection loop as a session runs it; returns how it ended.
template <class Stream>
asio::awaitable<std::string> serve(std::shared_ptr<ServerConnection<Stream>> conn, Handler handler) {
  while (true) {
    auto req = co_await conn->read_request();
    if (!req) {
      co_await conn->refuse(req.error());
      co_return "error: " + req.error().text();
    }
    if (!*req) co_return "closed";
    auto response = co_await handler(**req);
    auto written = co_await conn->write_response(std::move(response));
    if (!written) co_return "write error: " + written.error().text();
    if (conn->upgraded()) co_return "upgraded";
    if (!conn->keep_alive()) co_return "done";
  }
}

struct ConnectionRun {
  std::string ended;
  std::string wire;  // what the client received
};

// Serves `input` on a test stream whose every read returns at most `read_size` bytes.
ConnectionRun run_session(std::string_view input, std::size_t read_size, Handler handler = echo,
                          bool eof = false, ConnectionOptions options = fixed_date()) {
  asio::io_context io;
  beast_test::stream server(io), client(io);
  server.connect(client);
  server.read_size(read_size);
  server.append(input);
  if (eof) server.close_remote();
  auto conn = ServerConnection<beast_test::stream>::create(std::move(server), std::move(options));
  ConnectionRun s;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { s.ended = co_await serve(conn, handler); }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  s.wire = std::string(client.str());
  return s;
}

constexpr std::string_view kDate = "date: Tue, 15 Dec 2026 19:22:56 GMT\r\n";

std::string ok_echo(std::string_view text) {
  return fmt::format("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: {}\r\n{}\r\n{}",
                     text.size(), kDate, text);
}

TEST(ServerConnection, ServesKeepAliveRequestsInTinyReads) {
  const std::string input =
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"
      "PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nConnection: close\r\n\r\nwxyz";
  const std::string expected = ok_echo("POST /a abcde") + ok_echo("GET /b ") +
                               "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 11\r\n"
                               "connection: close\r\n" +
                               std::string(kDate) + "\r\nPUT /c wxyz";
  for (std::size_t read_size : {1, 2, 3, 1024}) {
    auto s = run_session(input, read_size);
    EXPECT_EQ(s.ended, "done") << read_size;
    EXPECT_EQ(s.wire, expected) << read_size;
  }
}

TEST(ServerConnection, SendsContinueOnlyWhenTheBodyIsWanted) {
  const std::string input =
      "POST /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: "
      "close\r\n\r\nhi";
  auto read = run_session(input, 3);
  EXPECT_TRUE(read.wire.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << read.wire;

  // Answered without reading the body: no 100, and the connection does not take another request.
  auto refused = run_session(
      "POST /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", 3,
      [](IncomingRequest&) -> asio::awaitable<Response> { co_return http::error_response(403, "no"); });
  EXPECT_EQ(refused.ended, "done");
  EXPECT_TRUE(refused.wire.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused.wire;
}

TEST(ServerConnection, AnUnreadBodyAlreadyBufferedStillAllowsTheNextRequest) {
  auto s = run_session(
      "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /y HTTP/1.1\r\nConnection: close\r\n\r\n", 4096,
      [](IncomingRequest& r) -> asio::awaitable<Response> {
        co_return http::error_response(400, std::string(r.head.target));
      });
  EXPECT_EQ(s.ended, "done");
  EXPECT_NE(s.wire.find("\r\n\r\n/x"), std::string::npos);
  EXPECT_NE(s.wire.find("\r\n\r\n/y"), std::string::npos);
}

TEST(ServerConnection, FramesAnswersByMethodAndClientVersion) {
  auto streamed = [](IncomingRequest&) -> asio::awaitable<Response> {
    co_return http::build_response(
        200, std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{"ab", "cd"}));
  };
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"chunked for HTTP/1.1", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: close\r\n" + std::string(kDate) +
           "\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
      {"close-delimited for HTTP/1.0", "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + std::string(kDate) + "\r\nabcd"},
      {"no body bytes for HEAD", "HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nconnection: close\r\n" + std::string(kDate) + "\r\n"},
  };
  for (const auto& c : cases) {
    auto s = run_session(c.input, 2, streamed);
    EXPECT_EQ(s.ended, "done") << c.name;
    EXPECT_EQ(s.wire, c.expected) << c.name;
  }
}

TEST(ServerConnection, TrailersOfAStreamedAnswerCloseItsLastChunk) {
  auto with_trailers = [](IncomingRequest&) -> asio::awaitable<Response> {
    co_return http::build_response(200, std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{
                                            "ab", HeaderList{{"X-Digest", "d"}}}));
  };
  auto s = run_session("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 64, with_trailers);
  EXPECT_EQ(s.ended, "done");
  EXPECT_TRUE(s.wire.ends_with("\r\n\r\n2\r\nab\r\n0\r\nx-digest: d\r\n\r\n")) << s.wire;
}

TEST(ServerConnection, ABodyThatBreaksOffCutsTheAnswerInsteadOfCompletingIt) {
  auto broken = [](IncomingRequest&) -> asio::awaitable<Response> {
    co_return http::build_response(
        200, std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{"ab", testing::reset_error()}));
  };
  auto s = run_session("GET / HTTP/1.1\r\n\r\n", 64, broken);
  EXPECT_TRUE(s.ended.starts_with("write error")) << s.ended;
  // The chunked answer has no last chunk, so the client sees an incomplete message.
  EXPECT_TRUE(s.wire.ends_with("\r\n2\r\nab\r\n")) << s.wire;

  // A body shorter than the length it announced ends the connection after the bytes it had.
  auto short_body = [](IncomingRequest&) -> asio::awaitable<Response> {
    co_return http::build_response(200,
                                   std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{"ab"}, 5));
  };
  auto cut = run_session("GET / HTTP/1.1\r\n\r\n", 64, short_body);
  EXPECT_TRUE(cut.ended.starts_with("write error")) << cut.ended;
  EXPECT_TRUE(cut.wire.ends_with("content-length: 5\r\n" + std::string(kDate) + "\r\nab")) << cut.wire;

  // One that runs past it is cut at the announced length.
  auto long_body = [](IncomingRequest&) -> asio::awaitable<Response> {
    co_return http::build_response(
        200, std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{"abcdefg"}, 3));
  };
  auto over = run_session("GET / HTTP/1.1\r\n\r\n", 64, long_body);
  EXPECT_TRUE(over.ended.starts_with("write error")) << over.ended;
  EXPECT_TRUE(over.wire.ends_with("\r\n\r\nabc")) << over.wire;
}

TEST(ServerConnection, RefusesHeadsItCannotRead) {
  struct Case {
    std::string input;
    std::string status_line;
  };
  std::string many = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= base::kClientLimits.max_header_count; ++i)
    many += fmt::format("X-{}: v\r\n", i);
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"PROXY TCP4 203.0.113.7 127.0.0.1 51000 8080\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {many + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    auto s = run_session(c.input, 3);
    EXPECT_TRUE(s.ended.starts_with("error")) << s.ended;
    EXPECT_EQ(s.wire,
              c.status_line + "content-length: 0\r\nconnection: close\r\n" + std::string(kDate) + "\r\n");
  }
}

TEST(ServerConnection, EndOfStreamBetweenRequestsIsACleanClose) {
  auto idle = run_session("", 3, echo, true);
  EXPECT_EQ(idle.ended, "closed");
  auto mid_head = run_session("GET / HTTP/1.1\r\nHost", 3, echo, true);
  EXPECT_EQ(mid_head.ended, "error: connection closed before message completed");
  EXPECT_EQ(mid_head.wire, "");
}

TEST(ServerConnection, AnInterimStatusIsNeverWrittenAsTheFinalAnswer) {
  for (std::uint16_t status : {100, 103, 42, 1000}) {
    auto s = run_session("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 64,
                         [status](IncomingRequest&) -> asio::awaitable<Response> {
                           co_return http::build_response(status, http::empty_body());
                         });
    EXPECT_EQ(s.ended, "done") << status;
    EXPECT_TRUE(s.wire.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << s.wire;
    EXPECT_TRUE(s.wire.ends_with(fmt::format("Invalid response status {}", status))) << s.wire;
  }
}

TEST(ServerConnection, HandsTheStreamAndEarlyBytesToATunnel) {
  asio::io_context io;
  beast_test::stream server(io), client(io);
  server.connect(client);
  server.read_size(5);
  server.append("CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n\x16\x03\x01hello");
  auto conn = ServerConnection<beast_test::stream>::create(std::move(server), fixed_date());
  std::string ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ended = co_await serve(conn, [](IncomingRequest&) -> asio::awaitable<Response> {
          co_return http::build_response(200, http::empty_body());
        });
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(ended, "upgraded");
  EXPECT_EQ(client.str(), "HTTP/1.1 200 OK\r\n" + std::string(kDate) + "\r\n");
  auto up = conn->release();
  // Whatever the reader took in past the head belongs to the tunnel, in order, then the stream.
  std::string rest = up.leftover + std::string(up.stream.str());
  EXPECT_EQ(rest, "\x16\x03\x01hello");
}

TEST(ServerConnection, EveryFailingOperationEndsWithAnErrorNeverAWrongAnswer) {
  const std::string input = "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  bool succeeded = false;
  for (std::size_t n = 1; n < 200 && !succeeded; ++n) {
    asio::io_context io;
    beast_test::fail_count fc(n);
    beast_test::stream server(io, fc), client(io);
    server.connect(client);
    server.read_size(3);
    server.append(input);
    server.close_remote();
    auto conn = ServerConnection<beast_test::stream>::create(std::move(server), fixed_date());
    std::string ended;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ended = co_await serve(conn, echo); }, asio::detached);
    io.run_for(std::chrono::seconds(5));
    ASSERT_FALSE(ended.empty()) << n;
    auto wire = std::string(client.str());
    // Whatever reached the client is a prefix of the one right answer (or a refusal of the body).
    std::string right = ok_echo("POST /a abc");
    EXPECT_TRUE(right.starts_with(wire) || wire.starts_with("HTTP/1.1 400 ")) << n << ": " << wire;
    succeeded = wire == right;
  }
  EXPECT_TRUE(succeeded);
}

TEST(OriginConnection, ReadsAnswersPastInterimOnesAndByRequestMethod) {
  asio::io_context io;
  beast_test::stream upstream(io), origin(io);
  upstream.connect(origin);
  upstream.read_size(2);
  upstream.append(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
      "X-T: 1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nrest");
  upstream.close_remote();
  auto conn = OriginConnection<beast_test::stream>::create(std::move(upstream));
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const char* method : {"POST", "HEAD", "GET"}) {
          RequestHead head{method, "/p", 11, {{"Host", "origin"}}};
          ProxyBody body = std::string(method) == "POST" ? http::full_body(std::string("x=1")) : nullptr;
          (void)co_await conn->write_request(std::move(head), std::move(body));
          auto res = co_await conn->read_response();
          if (!res) {
            seen.push_back("error " + res.error().text());
            co_return;
          }
          std::string text;
          while (true) {
            auto f = co_await res->body->next_frame();
            if (!f || !*f) break;
            text +=
                (*f)->is_data() ? std::string((*f)->data()) : "[trailers " + (*f)->trailers()[0].first + "]";
          }
          seen.push_back(fmt::format("{} {} {}", res->head.status, text, res->keep_alive));
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen, (std::vector<std::string>{"200 ok[trailers X-T] true", "200  true", "200 rest false"}));
  EXPECT_EQ(std::string(origin.str()),
            "POST /p HTTP/1.1\r\nhost: origin\r\ncontent-length: 3\r\n\r\nx=1"
            "HEAD /p HTTP/1.1\r\nhost: origin\r\n\r\n"
            "GET /p HTTP/1.1\r\nhost: origin\r\n\r\n");
}

}  // namespace
}  // namespace corvane::proxy::http1
