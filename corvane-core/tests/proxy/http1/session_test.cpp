// The serving loop of a client connection on real sockets: keep-alive, the service's error, the
// hand-over after CONNECT with early bytes, and graceful shutdown idle and mid-exchange.
#include "proxy/http1/session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "base/limits.h"
#include "http/answers.h"
#include "http/body_limit.h"
#include "proxy/server/tasks.h"
#include "proxy/test_support.h"

namespace corvane::proxy::http1 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Served {
  std::promise<SessionResult> ended;
  std::promise<UpgradedConnection> upgraded;
  std::promise<boost::system::error_code> slow_waited;  // how the wait of "/slow" ended
  std::weak_ptr<Session<tcp::socket>> session;
};

// An answer body that gives one piece and then waits for `release`, as an origin that stops sending.
// With `sized`, the piece is the whole body as its length says, and only its end waits. With
// `again`, a second piece follows the release, and then the body waits for good.
class StallingBody final : public BodyStream {
 public:
  StallingBody(std::shared_ptr<asio::steady_timer> release, std::shared_ptr<Served> served,
               bool sized = false, bool again = false)
      : release_(std::move(release)), served_(std::move(served)), sized_(sized), again_(again) {}
  // Dropped before its wait began (the exchange was cancelled while the first piece was being
  // written): nothing waits on the origin either, as when the wait is cut short.
  ~StallingBody() override {
    if (!reported_) served_->slow_waited.set_value(asio::error::operation_aborted);
  }
  asio::awaitable<BodyResult> next_frame() override {
    if (!sent_) {
      sent_ = true;
      co_return std::optional<BodyFrame>(BodyFrame::owned("first piece"));
    }
    boost::system::error_code ec;
    co_await release_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Released: the test moved the timer's expiry into the past, which ends the wait as aborted.
    if (again_ && release_->expiry() <= std::chrono::steady_clock::now()) {
      again_ = false;
      release_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      std::chrono::steady_clock::time_point::max());
      co_return std::optional<BodyFrame>(BodyFrame::owned("second piece"));
    }
    reported_ = true;
    served_->slow_waited.set_value(ec);
    co_return std::optional<BodyFrame>();
  }
  bool is_end_stream() const override { return false; }
  std::optional<std::uint64_t> exact_size() const override {
    if (sized_) return std::string_view("first piece").size();
    return std::nullopt;
  }

 private:
  std::shared_ptr<asio::steady_timer> release_;
  std::shared_ptr<Served> served_;
  bool sized_ = false;
  bool again_ = false;
  bool sent_ = false;
  bool reported_ = false;
};

// The service: "/slow" waits for `release`, "/stalled-answer" answers a body that waits for it;
// CONNECT takes the hand-over; "/close" refuses.
asio::awaitable<ServiceResult> service(ProxyRequest request, std::shared_ptr<Served> served,
                                       std::shared_ptr<std::promise<void>> entered,
                                       std::shared_ptr<asio::steady_timer> release) {
  if (request.head.method == "CONNECT") {
    auto pending = std::move(*request.upgrade);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](PendingUpgrade pending, std::shared_ptr<Served> served) -> asio::awaitable<void> {
          auto got = co_await pending.wait();
          if (got) served->upgraded.set_value(std::move(*got));
        }(std::move(pending), served),
        asio::detached);
    co_return http::build_response(200, http::empty_body());
  }
  if (request.head.target == "/close") co_return std::unexpected(ProxyServiceError::blocked("r1"));
  if (request.head.target == "/stalled-answer")
    co_return http::build_response(200, std::make_unique<StallingBody>(release, served));
  if (request.head.target == "/stalled-end")
    co_return http::build_response(200, std::make_unique<StallingBody>(release, served, true));
  if (request.head.target == "/stalled-twice")
    co_return http::build_response(200, std::make_unique<StallingBody>(release, served, false, true));
  if (request.head.target == "/slow") {
    entered->set_value();
    boost::system::error_code ec;
    co_await release->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    served->slow_waited.set_value(ec);
  }
  auto body = co_await body_limit::collect_bounded(std::move(request.body), 1 << 20);
  co_return http::error_response(200, fmt::format("{} {}", request.head.target, body ? body->size() : 0));
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : acceptor_(runtime_.io(), {asio::ip::make_address("127.0.0.1"), 0}) {}

  // Accepts one connection and serves it until `token` is cancelled.
  std::shared_ptr<Served> serve_one(CancellationToken token, ConnectionOptions options = {}) {
    auto served = std::make_shared<Served>();
    asio::co_spawn(
        strand_,
        [](tcp::acceptor& acceptor, std::shared_ptr<Served> served, CancellationToken token,
           std::shared_ptr<std::promise<void>> entered, std::shared_ptr<asio::steady_timer> release,
           ConnectionOptions options) -> asio::awaitable<void> {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          auto executor = co_await asio::this_coro::executor;
          // Named before any co_await sees them (a g++ 12 coroutine fault destroys such temporaries twice).
          RequestService handle = [served, entered, release](ProxyRequest r) {
            return service(std::move(r), served, entered, release);
          };
          auto session = Session<tcp::socket>::create(executor, std::move(socket), std::move(handle),
                                                      std::move(options));
          served->session = session;
          std::function<void()> stop = [session] { session->graceful_shutdown(); };
          auto result = co_await tasks::serve_until_stopped(session->run(), token, std::move(stop));
          served->ended.set_value(std::move(result));
        }(acceptor_, served, std::move(token), entered_, release_, std::move(options)),
        asio::detached);
    return served;
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(acceptor_.local_endpoint());
    return socket;
  }

  std::string read_answer(tcp::socket& socket) {
    std::string head;
    asio::read_until(socket, asio::dynamic_buffer(buffer_), "\r\n\r\n");
    const auto end = buffer_.find("\r\n\r\n") + 4;
    head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    const auto at = head.find("content-length: ");
    const std::size_t length = std::stoul(head.substr(at + 16));
    if (buffer_.size() < length)
      asio::read(socket, asio::dynamic_buffer(buffer_), asio::transfer_exactly(length - buffer_.size()));
    std::string body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return head + body;
  }

  test::Runtime runtime_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(runtime_.io());
  asio::io_context client_io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<asio::steady_timer> release_ =
      std::make_shared<asio::steady_timer>(runtime_.io(), std::chrono::steady_clock::time_point::max());
  std::string buffer_;
};

TEST_F(SessionTest, KeepAliveServesRequestsInOrderAndAClientCloseEndsWithSuccess) {
  CancellationToken token;
  auto served = serve_one(token);
  auto socket = connect();
  asio::write(socket,
              asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                                       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "3\r\nabc\r\n0\r\n\r\n")));
  EXPECT_NE(read_answer(socket).find("\r\n\r\n/a 0"), std::string::npos);
  EXPECT_NE(read_answer(socket).find("\r\n\r\n/b 3"), std::string::npos);
  socket.shutdown(tcp::socket::shutdown_send);
  auto ended = served->ended.get_future().get();
  EXPECT_TRUE(ended);
}

TEST_F(SessionTest, AServiceErrorClosesWithoutAnyAnswer) {
  CancellationToken token;
  auto served = serve_one(token);
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /close HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto [bytes, clean] = test::read_to_end(socket);
  EXPECT_EQ(bytes, "");
  auto ended = served->ended.get_future().get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, TransportError::Kind::Service);
  EXPECT_TRUE(http::is_benign_connection_error(ended.error()));
}

TEST_F(SessionTest, ConnectHandsTheSocketOverWithTheEarlyBytes) {
  CancellationToken token;
  auto served = serve_one(token);
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\nearly bytes")));
  std::string answer;
  asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(answer.find("content-length"), std::string::npos);
  auto upgraded = served->upgraded.get_future().get();
  EXPECT_EQ(upgraded.early_bytes, "early bytes");
  EXPECT_TRUE(served->ended.get_future().get());
  asio::write(socket, asio::buffer(std::string("more")));
  char more[4];
  // The handed-over stream runs on the server's loop.
  auto got = asio::co_spawn(upgraded.stream.get_executor(),
                            asio::async_read(upgraded.stream, asio::buffer(more), asio::use_awaitable),
                            asio::use_future);
  ASSERT_EQ(got.get(), 4u);
  EXPECT_EQ(std::string_view(more, 4), "more");
}

TEST_F(SessionTest, ShutdownClosesAnIdleConnectionAtOnce) {
  CancellationToken token;
  auto served = serve_one(token);
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\n\r\n")));
  read_answer(socket);
  token.cancel();
  auto [rest, clean] = test::read_to_end(socket);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(served->ended.get_future().get());
}

TEST_F(SessionTest, ShutdownMidExchangeFinishesItWithConnectionClose) {
  CancellationToken token;
  auto served = serve_one(token);
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  entered_->get_future().get();
  token.cancel();
  // Through the session's strand: the service is then surely waiting on the timer, and an expired
  // timer also answers a wait that starts later.
  asio::post(strand_,
             [release = release_] { release->expires_at(std::chrono::steady_clock::time_point::min()); });
  auto [rest, clean] = test::read_to_end(socket);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_NE(rest.find("connection: close\r\n"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("/slow 0"));
  EXPECT_TRUE(clean);
  EXPECT_TRUE(served->ended.get_future().get());
}

// While an answer is awaited (an origin slow to connect or answer), nothing of a next request is
// read: the wait holds no read buffer, however many clients wait so. The next request on the
// connection is read and answered as ever.
TEST_F(SessionTest, AnAnswerAwaitedHoldsNoReadBufferAndTheNextRequestIsReadAsEver) {
  CancellationToken token;
  auto served = serve_one(token);
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  entered_->get_future().get();
  // Looked at on the session's strand, where the service now waits on the timer.
  std::promise<std::size_t> held;
  asio::post(strand_, [&] { held.set_value(served->session.lock()->buffer_bytes()); });
  EXPECT_EQ(held.get_future().get(), 0u);
  asio::post(strand_,
             [release = release_] { release->expires_at(std::chrono::steady_clock::time_point::min()); });
  EXPECT_NE(read_answer(socket).find("\r\n\r\n/slow 0"), std::string::npos);
  asio::write(socket,
              asio::buffer(std::string("POST /next HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc")));
  EXPECT_NE(read_answer(socket).find("\r\n\r\n/next 3"), std::string::npos);
  token.cancel();
  EXPECT_TRUE(served->ended.get_future().get());
}

// A client that resets while its answer is awaited drops the exchange where it waits. One that ends
// its sending side (all a half-close or a close shows) still has its answer, and so does one that
// sends its next request meanwhile.
TEST_F(SessionTest, AResetMidExchangeCancelsTheServiceAndAnEndOfSendingOrANextRequestDoesNot) {
  {
    CancellationToken token;
    auto served = serve_one(token);
    auto socket = connect();
    asio::write(socket, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
    entered_->get_future().get();
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
    auto ended = served->ended.get_future().get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, TransportError::Kind::Incomplete);
    EXPECT_EQ(ended.error().message, "client closed the connection");
    EXPECT_EQ(served->slow_waited.get_future().get(), asio::error::operation_aborted);
  }
  for (const bool half_close : {true, false}) {
    SCOPED_TRACE(half_close ? "half-close" : "next request");
    entered_ = std::make_shared<std::promise<void>>();
    release_ =
        std::make_shared<asio::steady_timer>(runtime_.io(), std::chrono::steady_clock::time_point::max());
    CancellationToken token;
    auto served = serve_one(token);
    auto socket = connect();
    asio::write(socket, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
    entered_->get_future().get();
    if (half_close)
      socket.shutdown(tcp::socket::shutdown_send);
    else
      asio::write(socket, asio::buffer(std::string("GET /next HTTP/1.1\r\nHost: h\r\n\r\n")));
    asio::post(strand_,
               [release = release_] { release->expires_at(std::chrono::steady_clock::time_point::min()); });
    EXPECT_NE(read_answer(socket).find("\r\n\r\n/slow 0"), std::string::npos);
    if (half_close) {
      EXPECT_EQ(test::read_to_end(socket), std::make_pair(std::string(), true));
    } else {
      EXPECT_NE(read_answer(socket).find("\r\n\r\n/next 0"), std::string::npos);
      socket.shutdown(tcp::socket::shutdown_send);
    }
    EXPECT_TRUE(served->ended.get_future().get());
  }
}

// A client that goes away while its answer waits on the next piece of the body drops the exchange
// there too: a reset at once, a close when the next piece written to it comes back refused, with
// no write in progress to learn of it.
TEST_F(SessionTest, AClientGoneWhileItsAnswerWaitsOnTheBodyEndsTheExchange) {
  using namespace std::chrono_literals;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    release_ =
        std::make_shared<asio::steady_timer>(runtime_.io(), std::chrono::steady_clock::time_point::max());
    CancellationToken token;
    auto served = serve_one(token);
    auto socket = connect();
    asio::write(socket, asio::buffer(std::string("GET /stalled-twice HTTP/1.1\r\nHost: h\r\n\r\n")));
    std::string got;
    asio::read_until(socket, asio::dynamic_buffer(got), "first piece");
    if (reset) socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
    if (!reset)
      asio::post(strand_,
                 [release = release_] { release->expires_at(std::chrono::steady_clock::time_point::min()); });
    auto ended = served->ended.get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the session still waits on the body";
    auto result = ended.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "client closed the connection");
    EXPECT_EQ(served->slow_waited.get_future().get(), asio::error::operation_aborted);
  }
}

// A client that has read its whole answer may leave before the answer's body has told its end: the
// exchange was answered and goes on to that end instead of being dropped as a client gone.
TEST_F(SessionTest, AClientThatHasItsWholeAnswerAndLeavesLetsTheExchangeEnd) {
  using namespace std::chrono_literals;
  CancellationToken token;
  auto served = serve_one(token);
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /stalled-end HTTP/1.1\r\nHost: h\r\n\r\n")));
  EXPECT_NE(read_answer(socket).find("\r\n\r\nfirst piece"), std::string::npos);
  socket.shutdown(tcp::socket::shutdown_send);
  // Time for the close to reach the session before the body ends.
  std::this_thread::sleep_for(100ms);
  asio::post(strand_,
             [release = release_] { release->expires_at(std::chrono::steady_clock::time_point::min()); });
  auto ended = served->ended.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  auto result = ended.get();
  EXPECT_TRUE(result) << result.error().message;
}

// The time limits, on a real socket with short limits: what waits on the network too long is
// closed, and nothing else is. The limits leave a loaded machine's pauses between a test's writes
// (a few hundred milliseconds) well inside the per-read one.
TEST_F(SessionTest, TimeLimitsEndWhatWaitsOnTheClientTooLongAndNothingElse) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  ConnectionOptions options;
  options.head_timeout = 1s;
  options.idle_timeout = 3s;
  options.read_timeout = 1s;
  CancellationToken token;
  auto since = [](Clock::time_point start) { return Clock::now() - start; };

  // A connection that never sends a byte is closed quietly at the head limit.
  {
    auto served = serve_one(token, options);
    auto socket = connect();
    const auto start = Clock::now();
    auto [rest, clean] = test::read_to_end(socket);
    EXPECT_GE(since(start), 950ms);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(served->ended.get_future().get());
  }
  // A head trickling in, each byte well within the per-read limit, still has to be whole in time.
  {
    auto served = serve_one(token, options);
    auto socket = connect();
    const auto start = Clock::now();
    const std::string head = "GET /slowloris HTTP/1.1\r\nHost: h\r\nX-A: b\r\n";
    boost::system::error_code ec;
    for (std::size_t i = 0; i < head.size() && !ec; ++i) {
      asio::write(socket, asio::buffer(head.data() + i, 1), ec);
      std::this_thread::sleep_for(50ms);
      if (since(start) > 4s) break;
    }
    auto [rest, clean] = test::read_to_end(socket);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 408 ")) << rest;
    EXPECT_LT(since(start), 4s);
    auto ended = served->ended.get_future().get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, TransportError::Kind::Timeout);
    EXPECT_TRUE(http::is_benign_connection_error(ended.error()));
  }
  // Between requests the idle limit holds, not the head limit; a body that arrives slowly but
  // steadily is read whole; a service that takes longer than every limit is waited for.
  {
    auto served = serve_one(token, options);
    auto socket = connect();
    asio::write(socket, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\n\r\n")));
    EXPECT_NE(read_answer(socket).find("/a 0"), std::string::npos);
    std::this_thread::sleep_for(1500ms);
    asio::write(socket,
                asio::buffer(std::string("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n")));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      asio::write(socket, asio::buffer(std::string("x")));
    }
    EXPECT_NE(read_answer(socket).find("/up 8"), std::string::npos);
    asio::write(socket, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
    entered_->get_future().get();
    std::this_thread::sleep_for(3500ms);
    asio::post(strand_,
               [release = release_] { release->expires_at(std::chrono::steady_clock::time_point::min()); });
    EXPECT_NE(read_answer(socket).find("/slow 0"), std::string::npos);
    const auto answered = Clock::now();
    auto [rest, clean] = test::read_to_end(socket);
    EXPECT_GE(since(answered), 2900ms);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(served->ended.get_future().get());
  }
}

asio::awaitable<void> run_then_release(std::shared_ptr<Session<tcp::socket>> session, bool* ended) {
  co_await session->run();
  *ended = true;
}

// The drain after the last answer ends in the very turn of the event loop in which its time limit
// runs out: the read's completion comes first and frees the session, and the limit's handler,
// queued by then, must leave the freed socket alone (a use after free under the sanitizers).
TEST(SessionLingerTest, ALimitRunningOutAsTheDrainEndsTouchesNothingFreed) {
  using namespace std::chrono_literals;
  asio::io_context io;  // run by hand, so the two completions land in one turn
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  RequestService handle = [](ProxyRequest) -> asio::awaitable<ServiceResult> {
    co_return http::error_response(200, "ok");
  };
  bool ended = false;
  asio::co_spawn(
      io,
      run_then_release(Session<tcp::socket>::create(io.get_executor(), acceptor.accept(), std::move(handle)),
                       &ended),
      asio::detached);
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")));
  std::string answer;
  bool answered = false;
  asio::async_read(client, asio::dynamic_buffer(answer),
                   [&answered](const boost::system::error_code&, std::size_t) { answered = true; });
  while (!answered && io.run_one() > 0) {
  }
  // The session now drains with its limit armed. The client's close and the limit's end are both
  // ready before the loop runs again; the limit is a fixed constant, so it is waited out.
  ASSERT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  client.close();
  std::this_thread::sleep_for(base::kClientLimits.linger_timeout + 100ms);
  io.run();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace corvane::proxy::http1
