// The server side on real sockets, driven by curl and by raw clients, as a browser would see it.
#include <gtest/gtest.h>

#include <condition_variable>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/send_budget.h"
#include "http/answers.h"
#include "http/body_limit.h"
#include "proxy/http1/connection.h"
#include "proxy/test_support.h"
#include "proxy/test_util.h"

namespace corvane::proxy::http1 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Echoes the method, the target, the header names in arrival order and the body length.
asio::awaitable<Response> describe(IncomingRequest& req) {
  auto body = co_await body_limit::collect_bounded(std::move(req.body), 64 << 20);
  if (!body) co_return http::error_response(400, "Failed to read request body");
  std::string names;
  for (const auto& [n, v] : req.head.headers) names += n + ",";
  co_return http::build_response_with_headers(
      200, {{"Content-Type", "text/plain"}},
      http::full_body(fmt::format("{} {} {} {}", req.head.method, req.head.target, names, body->size())));
}

class SocketServer {
 public:
  explicit SocketServer(ConnectionOptions options = {})
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(std::move(options)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SocketServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  // The client sees the close before the session records how it ended, so wait for the record.
  std::vector<std::string> endings(std::size_t at_least = 1) {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, std::chrono::seconds(10), [&] { return endings_.size() >= at_least; });
    return endings_;
  }

 private:
  asio::awaitable<void> accept_loop(ConnectionOptions options) {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, session(ServerConnection<tcp::socket>::create(std::move(socket), options)),
                     asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<ServerConnection<tcp::socket>> conn) {
    std::string ended;
    while (true) {
      auto req = co_await conn->read_request();
      if (!req) {
        co_await conn->refuse(req.error());
        ended = "error: " + req.error().text();
        break;
      }
      if (!*req) {
        ended = "closed";
        break;
      }
      auto written = co_await conn->write_response(co_await describe(**req));
      if (!written || !conn->keep_alive()) {
        ended = written ? "done" : "write error";
        break;
      }
    }
    boost::system::error_code ignored;
    conn->stream().shutdown(tcp::socket::shutdown_send, ignored);
    {
      std::lock_guard lock(mu_);
      endings_.push_back(ended);
    }
    ended_.notify_all();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::string> endings_;
};

// Sends `bytes` on a fresh connection, half-closes, and returns everything the server sent back.
std::string raw_exchange(unsigned short port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(bytes));
  s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(Http1Sockets, CurlSeesKeepAliveChunkedUploadsAndExactHeaders) {
  SocketServer server;
  auto url = fmt::format("http://127.0.0.1:{}", server.port());
  auto body_file = std::filesystem::temp_directory_path() / "corvane_http1_upload.bin";
  std::ofstream(body_file, std::ios::binary) << std::string(300000, 'u');
  // Two requests on one connection; the second streams its body chunked behind Expect: 100-continue.
  auto out = proxy::test::run_command(fmt::format(
      "curl -s --http1.1 -H 'X-First: 1' {0}/one --next -s --http1.1 -H 'Transfer-Encoding: chunked' "
      "-H 'Expect: 100-continue' --data-binary @{1} {0}/two -w ' [%{{num_connects}} %{{http_code}}]' 2>&1",
      url, body_file.string()));
  std::filesystem::remove(body_file);
  EXPECT_EQ(out,
            "GET /one Host,User-Agent,Accept,X-First, 0"
            "POST /two Host,User-Agent,Accept,Transfer-Encoding,Expect,Content-Type, 300000 [0 200]");
}

TEST(Http1Sockets, RawClientsGetExactBytes) {
  ConnectionOptions options;
  options.date = [] { return std::string("Tue, 15 Dec 2026 19:22:56 GMT"); };
  SocketServer server(options);
  EXPECT_EQ(raw_exchange(server.port(), "GET /a HTTP/1.0\r\nHost: h\r\n\r\n"),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 14\r\n"
            "date: Tue, 15 Dec 2026 19:22:56 GMT\r\n\r\nGET /a Host, 0");
  EXPECT_EQ(raw_exchange(server.port(), "GARBAGE\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n"
            "date: Tue, 15 Dec 2026 19:22:56 GMT\r\n\r\n");
  // A client that half-closes after a complete request still gets its answer.
  auto answer = raw_exchange(server.port(), "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST /b Host,Content-Length, 2")) << answer;
}

// Answers far larger than a socket's send buffer, to a client that reads only after a while: the
// part of each write the socket does not take at once must follow, whole and in order, in every
// framing and with a piece of the body both gathered with the head and sent on its own.
TEST(Http1Sockets, AnswersLargerThanTheSocketTakesArriveWholeToALateReader) {
  const std::string big(3 << 20, 'b');
  const std::string small = "tail";
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  asio::write(client,
              asio::buffer(std::string("GET /length HTTP/1.1\r\nHost: h\r\n\r\n"
                                       "GET /chunked HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
  std::string outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        ConnectionOptions options;
        options.date = [] { return std::string("Tue, 15 Dec 2026 19:22:56 GMT"); };
        auto conn = ServerConnection<tcp::socket>::create(std::move(socket), options);
        for (int i = 0; i < 2; ++i) {
          auto req = co_await conn->read_request();
          if (!req || !*req) {
            outcome = "no request";
            co_return;
          }
          const bool length = (*req)->head.target == "/length";
          std::deque<testing::ScriptedBody::Step> steps{big, small, big};
          auto body = std::make_unique<testing::ScriptedBody>(
              std::move(steps),
              length ? std::optional<std::uint64_t>(2 * big.size() + small.size()) : std::nullopt);
          auto written = co_await conn->write_response(http::build_response(200, std::move(body)));
          if (!written) {
            outcome = "write error: " + written.error().text();
            co_return;
          }
        }
        outcome = "done";
        boost::system::error_code ignored;
        conn->stream().shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  std::thread server([&] { io.run(); });
  // Long enough for the server's writes to fill the socket and wait for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string got;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(got), ec);
  server.join();
  EXPECT_EQ(outcome, "done");
  const std::string date = "date: Tue, 15 Dec 2026 19:22:56 GMT\r\n";
  const std::string expected =
      fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n{}\r\n{}{}{}", 2 * big.size() + small.size(),
                  date, big, small, big) +
      fmt::format("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: close\r\n{}\r\n", date) +
      fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big, small.size(), small,
                  big.size(), big);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << got.substr(0, 300);
}

TEST(Http1Sockets, AClientThatLeavesMidExchangeIsNoticed) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::write(client, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  std::string outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto conn =
            ServerConnection<tcp::socket>::create(co_await acceptor.async_accept(asio::use_awaitable));
        auto req = co_await conn->read_request();
        client.close();  // the browser gives up while the origin is slow
        asio::steady_timer slow_origin(io, std::chrono::hours(1));
        auto first = co_await (slow_origin.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               conn->wait_client_gone());
        outcome = first.index() == 1 ? "client gone" : "origin answered";
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(outcome, "client gone");
}

// An answer whose client stopped reading while the send budget is spent (other answers fill it,
// stood in for by one hold of the whole budget) waits holding its piece in flight and nothing more:
// no read buffer, no second copy of the piece behind the head. The client that reads again gets
// every byte.
TEST(Http1Sockets, AnAnswerWaitingOnAStalledClientHoldsNoBuffersWhileTheSendBudgetIsSpent) {
  const std::string piece(4096, 'p');
  constexpr int kPieces = 2048;  // 8 MiB: more than the sockets on the way take
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  client.connect(acceptor.local_endpoint());
  asio::write(client, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
  base::SendHold others;
  std::shared_ptr<ServerConnection<tcp::socket>> conn;
  testing::ScriptedBody* body = nullptr;
  std::string outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        conn = ServerConnection<tcp::socket>::create(co_await acceptor.async_accept(asio::use_awaitable));
        auto req = co_await conn->read_request();
        if (!req || !*req) {
          outcome = "no request";
          co_return;
        }
        // Spent once the request is in, as when many answers start together and fill it later.
        others.add(base::client_send_budget().limit());
        auto scripted = std::make_unique<testing::ScriptedBody>(
            std::deque<testing::ScriptedBody::Step>(kPieces, piece), std::uint64_t{kPieces} * piece.size());
        body = scripted.get();
        auto written = co_await conn->write_response(http::build_response(200, std::move(scripted)));
        outcome = written ? "done" : "write error: " + written.error().text();
        boost::system::error_code ignored;
        conn->stream().shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  std::thread server([&] { io.run(); });
  // What the connection holds and how far the answer got, looked at on the server's own thread.
  auto look = [&] {
    std::promise<std::pair<std::size_t, int>> seen;
    asio::post(io, [&] {
      seen.set_value(body ? std::pair(conn->buffer_bytes(), body->polls) : std::pair(SIZE_MAX, -1));
    });
    return seen.get_future().get();
  };
  // Settled: the answer no longer moves, its write waiting on the client.
  auto last = look();
  for (int calm = 0, tries = 0; calm < 10 && tries < 1000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = look();
    calm = now == last && now.second > 0 ? calm + 1 : 0;
    last = now;
  }
  EXPECT_GT(last.second, 0);
  EXPECT_LT(last.second, kPieces);
  EXPECT_LE(last.first, 1024u);

  others.release(others.held());
  std::string got;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(got), ec);
  server.join();
  EXPECT_EQ(outcome, "done");
  const auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_EQ(got.size() - head_end - 4, std::size_t{kPieces} * piece.size());
  EXPECT_EQ(got.find_first_not_of('p', head_end + 4), std::string::npos);
}

// An origin of ours on a real socket: takes one connection, reads the request head, writes
// `pieces` `gap` apart, then holds the connection open for `hold` before closing it.
class ScriptedOrigin {
 public:
  ScriptedOrigin(std::vector<std::string> pieces, std::chrono::milliseconds gap,
                 std::chrono::milliseconds hold)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, pieces = std::move(pieces), gap, hold] {
      tcp::socket peer(io_);
      acceptor_.accept(peer);
      std::string request;
      asio::read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n");
      boost::system::error_code ec;
      for (const auto& piece : pieces) {
        if (ec) break;
        asio::write(peer, asio::buffer(piece), ec);
        std::this_thread::sleep_for(gap);
      }
      std::this_thread::sleep_for(hold);
    });
  }
  ~ScriptedOrigin() { thread_.join(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Sends "GET /" over `socket` and reads the answer's head; its body keeps the connection.
asio::awaitable<std::expected<IncomingResponse, TransportError>> get_answer(tcp::socket socket,
                                                                            ConnectionOptions options) {
  auto conn = OriginConnection<tcp::socket>::create(std::move(socket), std::move(options));
  RequestHead head;
  head.method = "GET";
  head.target = "/";
  head.headers = {{"Host", "origin"}};
  if (auto written = co_await conn->write_request(std::move(head), nullptr); !written)
    co_return std::unexpected(written.error());
  co_return co_await conn->read_response();
}

TEST(Http1Sockets, AReadDeadlineEndsASilentConnection) {
  ConnectionOptions options;
  options.read_timeout = std::chrono::milliseconds(20);
  SocketServer server(options);
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);  // returns once the server gives up and closes
  EXPECT_TRUE(out.starts_with("HTTP/1.1 408 ")) << out;
  EXPECT_EQ(server.endings(), (std::vector<std::string>{"error: timed out waiting for the peer"}));
}

// An answer's body is read straight into its frames, so once its head is in, the connection to
// the origin holds no read buffer while the body streams: thousands of answers waiting on clients
// that stopped reading would otherwise hold one each. The body still arrives whole.
TEST(Http1Sockets, AnAnswerStreamingItsBodyHoldsNoReadBuffer) {
  using namespace std::chrono_literals;
  ScriptedOrigin origin({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "hello", "world"}, 100ms, 300ms);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(origin.endpoint());
  std::size_t held_after_head = 0;
  std::size_t held_while_streaming = SIZE_MAX;
  std::string body;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = OriginConnection<tcp::socket>::create(std::move(socket), ConnectionOptions{});
        RequestHead head;
        head.method = "GET";
        head.target = "/";
        head.headers = {{"Host", "origin"}};
        if (!co_await conn->write_request(std::move(head), nullptr)) co_return;
        auto answer = co_await conn->read_response();
        if (!answer) co_return;
        held_after_head = conn->buffer_bytes();
        while (true) {
          auto frame = co_await answer->body->next_frame();
          if (!frame || !*frame) break;
          if ((*frame)->is_data()) body += (*frame)->data();
          held_while_streaming = std::min(held_while_streaming, conn->buffer_bytes());
        }
      },
      asio::detached);
  io.run();
  EXPECT_GE(held_after_head, 1024u);  // the head's read took a buffer
  EXPECT_LE(held_while_streaming, 256u);
  EXPECT_EQ(body, "helloworld");
}

// The upstream side's limits against origins of ours that go quiet: a silent origin and one whose
// answer head trickles in run out of the head limit; a body that comes slowly but steadily is read
// whole, as each read starts its limit again.
TEST(Http1Sockets, UpstreamAnswersThatStallRunOutAndSteadyOnesDoNot) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written 100 ms apart
    std::string expected;             // the body read, or the error's kind
  };
  const std::vector<Case> cases = {
      {"silent", {}, "timeout"},
      {"trickling head", {"HTTP/1.1 ", "200 ", "OK\r\n", "Content-Length: 1\r\n", "\r\nx"}, "timeout"},
      {"steady body", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "a", "b", "c", "d", "e"}, "abcde"},
  };
  for (const auto& c : cases) {
    std::optional<ScriptedOrigin> origin(std::in_place, c.pieces, 100ms, 600ms);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(origin->endpoint());
    ConnectionOptions options;
    options.head_timeout = 300ms;
    options.read_timeout = 300ms;
    std::string outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto answer = co_await get_answer(std::move(socket), options);
          if (!answer) {
            outcome =
                answer.error().kind == TransportError::Kind::Timeout ? "timeout" : answer.error().text();
            co_return;
          }
          auto body = co_await body_limit::collect_bounded(std::move(answer->body), 1024);
          outcome = body ? std::string(body->view()) : body.error().error.text();
        },
        asio::detached);
    io.run();
    origin.reset();
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

// Answer bodies read from a real origin, framed each way a body read straight into its frames can
// be: the bytes arrive exact and in order, a frame weighs no more than twice its bytes however
// thinly the origin trickles them, and a body that ends early or stalls fails as it should.
TEST(Http1Sockets, AnswerBodiesArriveExactInFramesSizedToTheirBytes) {
  using namespace std::chrono_literals;
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::string length_head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", big.size());
  std::vector<std::string> trickle = {"HTTP/1.1 200 OK\r\nContent-Length: 140\r\n\r\n"};
  for (int i = 0; i < 20; ++i) trickle.push_back(std::string(7, static_cast<char>('a' + i)));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;            // written 20 ms apart
    std::string expected;                       // the body, or the error's kind
    std::chrono::milliseconds hold_open = 0ms;  // after the pieces, before the origin closes
  };
  const std::vector<Case> cases = {
      {"a length, all at once", {length_head + big}, big},
      {"a length, the body's start with the head",
       {length_head + big.substr(0, 1000), big.substr(1000)},
       big},
      {"a length, trickled", trickle,
       [&] {
         std::string all;
         for (std::size_t i = 1; i < trickle.size(); ++i) all += trickle[i];
         return all;
       }()},
      {"until the origin closes",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", big.substr(0, 300000), big.substr(300000, 5)},
       big.substr(0, 300005)},
      {"a length the origin closes short of", {length_head + big.substr(0, 70000)}, "incomplete"},
      {"a length that stalls", {length_head + big.substr(0, 100)}, "timeout", 500ms},
  };
  for (const auto& c : cases) {
    std::optional<ScriptedOrigin> origin(std::in_place, c.pieces, 20ms, c.hold_open);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(origin->endpoint());
    ConnectionOptions options;
    options.read_timeout = 200ms;
    options.read_size = 64 * 1024;
    std::string outcome;
    std::size_t heaviest = 0;  // the most room a frame held for its bytes, over 2x the bytes
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto answer = co_await get_answer(std::move(socket), options);
          if (!answer) co_return;
          std::string body;
          while (true) {
            auto frame = co_await answer->body->next_frame();
            if (!frame) {
              const auto kind = frame.error().kind;
              outcome = kind == TransportError::Kind::Timeout      ? "timeout"
                        : kind == TransportError::Kind::Incomplete ? "incomplete"
                                                                   : frame.error().text();
              co_return;
            }
            if (!*frame) break;
            std::string bytes = (*frame)->take_data();
            if (bytes.capacity() > std::max<std::size_t>(2 * bytes.size(), 15))
              heaviest = std::max(heaviest, bytes.capacity());
            body += bytes;
          }
          outcome = std::move(body);
        },
        asio::detached);
    io.run();
    origin.reset();
    EXPECT_TRUE(outcome == c.expected)
        << c.name << ": " << outcome.size() << " bytes, " << outcome.substr(0, 40);
    EXPECT_EQ(heaviest, 0u) << c.name;
  }
}

}  // namespace
}  // namespace corvane::proxy::http1
