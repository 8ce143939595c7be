// Upstream connections against real origins on 127.0.0.1: clear HTTP/1.1, and TLS with a test CA
// in HTTP/1.1 and HTTP/2, reuse counted by the origin's TCP accepts; certificate refusals recorded.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <future>
#include <thread>

#include "base/io_workers.h"
#include "base/limits.h"
#include "network/deadline.h"
#include "network/fair_semaphore.h"
#include "proxy/echo_origin.h"
#include "proxy/origin_support.h"
#include "proxy/running_proxy.h"
#include "proxy/server/proxy_services.h"
#include "proxy/test_ca_upstream.h"
#include "proxy/test_util.h"
#include "proxy/upstream/connect.h"
#include "proxy/upstream/forward.h"
#include "proxy/upstream/log.h"
#include "proxy/upstream/probe.h"
#include "proxy/upstream/retry.h"
#include "state/app_state.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace corvane::proxy::upstream {
namespace {

using namespace std::chrono_literals;
using corvane::testing::CertSpec;
using corvane::testing::TestCa;
using corvane::testing::TestOrigin;
using pool::PoolScheme;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends every host to one local port, as a resolver would for a name that points at the origin.
class LocalDialer : public UpstreamDialer {
 public:
  explicit LocalDialer(std::uint16_t port, bool saturated = false) : port_(port), saturated_(saturated) {}
  bool can_connect_now(const pool::PoolKey&) override { return !saturated_; }
  asio::awaitable<std::expected<DialOutcome, DialFailure>> dial(std::string, std::uint16_t,
                                                                const base::LogSpan*) override {
    tcp::socket socket(co_await asio::this_coro::executor);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(DialFailure{502, "Connect failed: " + ec.message(), std::nullopt});
    co_return DialOutcome{std::move(socket), ep, 0.5, 0.25};
  }

 private:
  std::uint16_t port_;
  bool saturated_;
};

// LocalDialer behind a connect limit of one per origin, as the connect coordinator's would be.
class OneAtATimeDialer : public LocalDialer {
 public:
  using LocalDialer::LocalDialer;
  asio::awaitable<std::shared_ptr<void>> acquire_permit(const pool::PoolKey&) override {
    auto permit = co_await gate_->acquire();
    co_return std::make_shared<network::SemaphorePermit>(std::move(permit));
  }
  network::FairSemaphore& gate() { return *gate_; }

 private:
  std::shared_ptr<network::FairSemaphore> gate_ = network::FairSemaphore::make(1);
};

struct Fetched {
  std::uint16_t status = 0;
  std::string body;
  bool reused = false;
  bool http2 = false;
  HeaderList trailers;
  std::size_t data_frames = 0;
};

class UpstreamTest : public ::testing::Test {
 protected:
  ~UpstreamTest() override {
    services_.pool->clear();
    // The sessions closed just now end on the session loop, and a session's TLS stream names the
    // runtime's strand it was dialed on: the loop runs dry before the runtime goes.
    session_loops_.wind_down(10s);
  }

  void use_origin(const TestOrigin& origin) {
    services_.dialer = std::make_shared<LocalDialer>(origin.port());
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return runtime_.run(std::move(aw));
  }

  asio::awaitable<Fetched> fetch(std::string host, PoolScheme scheme, bool force_http1 = false,
                                 std::string method = "GET", std::optional<std::string> body = std::nullopt,
                                 std::string path = "/a?b=1") {
    const std::uint16_t port = scheme == PoolScheme::Https ? 443 : 80;
    auto acquired = co_await acquire_upstream(services_, host, port, scheme, force_http1);
    Fetched out;
    if (!acquired) {
      out.status = acquired.error().status;
      out.body = co_await proxy::testing::drain(*acquired.error().body);
      co_return out;
    }
    out.reused = acquired->reused;
    out.http2 = acquired->sender.is_http2();
    ForwardTarget target{method, path, scheme,
                         host,   port, out.http2 ? UpstreamVersion::Http2 : UpstreamVersion::Http1};
    // The proxy keeps names lower case; the record says how the client spelled them.
    auto request = build_forward_request(target, {{"x-custom-header", "1"}, {"accept", "*/*"}},
                                         body ? std::optional<SharedBytes>(SharedBytes(*body)) : std::nullopt,
                                         HeaderCaseMap::record({{"X-Custom-header", "1"}}));
    auto response = co_await acquired->sender.send_request(std::move(*request));
    if (!response) {
      out.body = "send failed: " + response.error().text();
      co_return out;
    }
    out.status = response->status;
    while (true) {
      auto frame = co_await response->body->next_frame();
      if (!frame) {
        out.body = "error: " + frame.error().text();
        break;
      }
      if (!*frame) break;
      if ((*frame)->is_data()) {
        out.body.append((*frame)->data());
        ++out.data_frames;
      } else
        out.trailers = (*frame)->trailers();
    }
    const bool keep = response_is_keep_alive(response->version, response->headers);
    response->body.reset();
    if (keep) services_.pool->checkin(acquired->key, std::move(acquired->sender), acquired->peer_addr);
    co_return out;
  }

  Fetched get(std::string host, PoolScheme scheme, bool force_http1 = false) {
    return run(fetch(std::move(host), scheme, force_http1));
  }

  void trust(const TestCa& ca) { testing::trust_only(services_, ca.pem()); }

  // A TLS origin for "origin.test" with a certificate of the trusted test CA.
  std::unique_ptr<TestOrigin> trusted_origin(TestOrigin::Mode mode) {
    auto cert = ca_.issue({.san = "DNS:origin.test"});
    auto origin = std::make_unique<TestOrigin>(mode, &cert);
    use_origin(*origin);
    trust(ca_);
    return origin;
  }

  std::optional<state::TrustVerdict> verdict(std::string_view host) {
    return services_.trust->entry(host, 443)->fresh_verdict(services_.network_generation());
  }

  // A loop for the HTTP/2 sessions of the tests that ask for one. It outlives the runtime, whose
  // pending work may still name a session's strand when the runtime goes.
  base::IoWorkers session_loops_{1};
  test::Runtime runtime_;
  UpstreamServices services_{pool::ConnectionPool::create(90s, 8), nullptr,
                             std::make_shared<state::UpstreamTrustStore>()};
  TestCa ca_;
};

TEST_F(UpstreamTest, PlainHttp1ReusesOneConnection) {
  TestOrigin origin(TestOrigin::Mode::Plain);
  use_origin(origin);
  auto first = get("origin.test", PoolScheme::Http);
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.reused);
  // A name the client spelled its own way keeps that spelling; the others, the proxy's own among
  // them, are Title-Case.
  EXPECT_EQ(first.body, "h1 GET /a?b=1 host=origin.test names=X-Custom-header,Accept,Host, body=0");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(get("origin.test", PoolScheme::Http).reused);
  EXPECT_EQ(origin.accepts(), 1);

  // Connections made before a settings change are never handed out after it.
  services_.generation->fetch_add(1);
  EXPECT_FALSE(get("origin.test", PoolScheme::Http).reused);
  EXPECT_EQ(origin.accepts(), 2);
}

TEST_F(UpstreamTest, PooledConnectionTheOriginClosedIsNotHandedOut) {
  auto cert = ca_.issue({.san = "DNS:origin.test"});
  trust(ca_);
  for (const auto& [mode, scheme] : {std::pair{TestOrigin::Mode::Plain, PoolScheme::Http},
                                     std::pair{TestOrigin::Mode::TlsHttp1, PoolScheme::Https}}) {
    SCOPED_TRACE(pool::scheme_name(scheme));
    TestOrigin origin(mode, &cert, true);
    use_origin(origin);
    EXPECT_EQ(get("origin.test", scheme).status, 200);
    // The origin has closed its side; wait until it says so (bounded), then the pooled sender
    // must be recognised as closed instead of failing the next request.
    (void)corvane::testing::eventually([&] { return origin.closes() >= 1; });
    ASSERT_EQ(origin.closes(), 1);
    auto second = get("origin.test", scheme);
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_FALSE(second.reused);
    EXPECT_EQ(origin.accepts(), 2);
    services_.pool->clear();
  }
}

// An origin that sends more than its answer on a kept-alive connection (here a second answer
// nobody asked for, in the same write as the first one's body): those bytes answer no request,
// so the connection carries no other; the next request goes on a fresh connection and gets its
// own answer.
TEST_F(UpstreamTest, BytesAnOriginSendsPastItsAnswerAreNeverTheNextRequestsAnswer) {
  const std::string body(70000, 'b');
  asio::io_context origin_io;
  tcp::acceptor acceptor(origin_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> accepted{0};
  std::thread origin([&] {
    std::vector<tcp::socket> held;
    for (int i = 0; i < 2; ++i) {
      tcp::socket peer(origin_io);
      boost::system::error_code ec;
      acceptor.accept(peer, ec);
      if (ec) return;
      ++accepted;
      std::string request;
      asio::read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      const std::string answer =
          i == 0 ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body) +
                       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG"
                 : std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nright");
      asio::write(peer, asio::buffer(answer), ec);
      held.push_back(std::move(peer));  // kept open: only the proxy may close it
    }
  });
  services_.dialer = std::make_shared<LocalDialer>(acceptor.local_endpoint().port());
  auto first = get("origin.test", PoolScheme::Http, true);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.body == body) << first.body.size() << " bytes";
  auto second = get("origin.test", PoolScheme::Http, true);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "right");
  EXPECT_FALSE(second.reused);
  EXPECT_EQ(accepted.load(), 2);
  services_.pool->clear();
  // A proxy that reused the first connection made no second one: one of ours ends the origin's wait.
  if (accepted.load() < 2) tcp::socket(origin_io).connect(acceptor.local_endpoint());
  origin.join();
}

// An idle pooled connection that the origin closes leaves the pool then, before any request comes
// to find it, over clear text and TLS; the next exchange simply opens a fresh one. One its caller
// holds idle when the origin closes it fails its next request without a byte sent once its driver
// has heard the end, marked so that the request goes once more on a fresh connection whatever its
// method.
TEST_F(UpstreamTest, AnIdleConnectionTheOriginClosesLeavesThePoolWithoutARequest) {
  auto cert = ca_.issue({.san = "DNS:origin.test"});
  trust(ca_);
  for (const auto& [tls, scheme] : {std::pair{false, PoolScheme::Http}, std::pair{true, PoolScheme::Https}}) {
    SCOPED_TRACE(pool::scheme_name(scheme));
    corvane::testing::EchoOrigin origin({.cert = tls ? &cert : nullptr, .idle_close = 500ms});
    services_.dialer = std::make_shared<LocalDialer>(origin.port());
    const std::uint16_t port = tls ? 443 : 80;
    const pool::PoolKey key{scheme, "origin.test", port, services_.network_generation()};
    EXPECT_EQ(get("origin.test", scheme).status, 200);
    // Pooled, unless the origin has closed it already: it then left the pool for that.
    if (services_.pool->idle_http1_count(key) == 0) {
      EXPECT_TRUE(corvane::testing::eventually([&] { return origin.closes() == 1; }));
    }
    ASSERT_TRUE(corvane::testing::eventually([&] { return origin.closes() == 1; }));
    EXPECT_TRUE(corvane::testing::eventually([&] { return services_.pool->idle_http1_count(key) == 0; }));
    auto again = get("origin.test", scheme);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_FALSE(again.reused);
    EXPECT_EQ(origin.accepts(), 2);

    // One held by its caller instead of pooled.
    auto held = [&]() -> asio::awaitable<std::optional<pool::AcquiredConnection>> {
      auto acquired = co_await acquire_upstream(services_, "origin.test", port, scheme, true);
      if (!acquired) co_return std::nullopt;
      pool::UpstreamRequest request{"GET", "/", {{"Host", "origin.test"}}, nullptr};
      auto response = co_await acquired->sender.send_request(std::move(request));
      if (!response) co_return std::nullopt;
      (void)co_await proxy::testing::drain(*response->body);
      co_return std::move(*acquired);
    };
    auto kept = run(held());
    ASSERT_TRUE(kept);
    ASSERT_TRUE(corvane::testing::eventually([&] { return !kept->sender.can_send_now(); }));
    auto send = [&]() -> asio::awaitable<std::optional<TransportError>> {
      pool::UpstreamRequest request{"POST", "/", {{"Host", "origin.test"}}, nullptr};
      auto response = co_await kept->sender.send_request(std::move(request));
      if (response) co_return std::nullopt;
      co_return response.error();
    };
    const auto failure = run(send());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), "operation was canceled: connection was not ready");
    EXPECT_TRUE(may_resend(*failure, "POST", true, false));
    for (const auto& head : origin.heads()) EXPECT_EQ(head.method, "GET");
  }
}

// A request body whose second piece waits until `release` is called, from any thread.
class HeldBody final : public BodyStream {
 public:
  explicit HeldBody(const asio::any_io_executor& executor)
      : gate_(std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
            executor, 1)) {}
  std::function<void()> release() const {
    return [gate = gate_] { (void)gate->try_send(boost::system::error_code{}); };
  }
  asio::awaitable<BodyResult> next_frame() override {
    const int step = step_++;
    if (step == 0) co_return std::optional<BodyFrame>(BodyFrame::owned("part-1"));
    if (step == 1) {
      (void)co_await gate_->async_receive(asio::as_tuple(asio::use_awaitable));
      co_return std::optional<BodyFrame>(BodyFrame::owned("part-2"));
    }
    co_return std::optional<BodyFrame>();
  }
  bool is_end_stream() const override { return step_ >= 2; }
  std::optional<std::uint64_t> exact_size() const override { return step_ == 0 ? 12 : step_ == 1 ? 6 : 0; }

 private:
  std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> gate_;
  int step_ = 0;
};

// An origin that answers while the request's body is still being written: the answer, read by the
// connection's waiting read before the request wants it, is kept for the request whole.
TEST_F(UpstreamTest, AnAnswerThatArrivesWhileTheRequestIsWrittenIsKeptForIt) {
  auto cert = ca_.issue({.san = "DNS:origin.test"});
  trust(ca_);
  for (const auto& [tls, scheme] : {std::pair{false, PoolScheme::Http}, std::pair{true, PoolScheme::Https}}) {
    SCOPED_TRACE(pool::scheme_name(scheme));
    auto body = std::make_unique<HeldBody>(runtime_.executor());
    corvane::testing::EchoOrigin origin(
        {.cert = tls ? &cert : nullptr, .answer_before_body = true, .answered = body->release()});
    services_.dialer = std::make_shared<LocalDialer>(origin.port());
    auto exchange = [&]() -> asio::awaitable<std::string> {
      auto acquired =
          co_await acquire_upstream(services_, "origin.test", tls ? 443 : 80, scheme, /*force_http1=*/true);
      if (!acquired) co_return "no connection";
      pool::UpstreamRequest request{
          "POST", "/upload", {{"Host", "origin.test"}, {"Content-Length", "12"}}, std::move(body)};
      auto response = co_await acquired->sender.send_request(std::move(request));
      if (!response) co_return "send failed: " + response.error().text();
      co_return fmt::format("{} {}", response->status, co_await proxy::testing::drain(*response->body));
    };
    EXPECT_EQ(run(exchange()), "200 early");
    ASSERT_EQ(origin.heads().size(), 1u);
  }
}

// A request waiting on a reused connection for an answer that does not come ends at once when its
// caller is cancelled (a client gone), over clear text and TLS, without waiting for the head limit.
TEST_F(UpstreamTest, ARequestWaitingForItsAnswerEndsWhenCancelled) {
  auto cert = ca_.issue({.san = "DNS:origin.test"});
  trust(ca_);
  for (const auto& [tls, scheme] : {std::pair{false, PoolScheme::Http}, std::pair{true, PoolScheme::Https}}) {
    SCOPED_TRACE(pool::scheme_name(scheme));
    corvane::testing::EchoOrigin origin({.cert = tls ? &cert : nullptr, .hold_from = 1});
    services_.dialer = std::make_shared<LocalDialer>(origin.port());
    ASSERT_EQ(get("origin.test", scheme).status, 200);
    auto strand = runtime_.strand();
    asio::cancellation_signal cancel;
    auto waiting = asio::co_spawn(strand, fetch("origin.test", scheme),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(corvane::testing::eventually([&] { return origin.heads().size() == 2; }));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait did not end";
    try {
      const auto got = waiting.get();
      EXPECT_TRUE(got.reused);
      EXPECT_TRUE(got.body.starts_with("send failed:")) << got.body;
    } catch (const boost::system::system_error& e) {
      // The origin can read the head before the write's completion resumes the request: the cancel
      // then lands between two of its steps, and the coroutine ends as any cancelled one does.
      EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
    }
    services_.pool->clear();
  }
}

// Reuses from a loop other than the connection's own, taking turns with its own, each carry their
// request and answer whole over clear text and TLS: the idle connection's waiting read is handed
// over to each request, wherever that request runs.
TEST_F(UpstreamTest, ReusesFromAnotherLoopCarryEveryAnswer) {
  auto cert = ca_.issue({.san = "DNS:origin.test"});
  trust(ca_);
  for (const auto& [mode, scheme] : {std::pair{TestOrigin::Mode::Plain, PoolScheme::Http},
                                     std::pair{TestOrigin::Mode::TlsHttp1, PoolScheme::Https}}) {
    SCOPED_TRACE(pool::scheme_name(scheme));
    base::IoWorkers loops(2);
    TestOrigin origin(mode, &cert);
    use_origin(origin);
    const std::string expected =
        fmt::format("h1 GET /a?b=1 host=origin.test names=X-Custom-header,Accept,Host, body=0");
    for (int round = 0; round < 100; ++round) {
      auto got = asio::co_spawn(loops.at(round % 2), fetch("origin.test", scheme), asio::use_future).get();
      ASSERT_EQ(got.body, expected) << "round " << round;
      EXPECT_EQ(got.reused, round > 0);
    }
    EXPECT_EQ(origin.accepts(), 1);
    services_.pool->clear();  // the connection goes while its loop runs
  }
}

// A reuse takes a connection of the caller's own loop though another loop's came back later: its
// request then makes no hop between threads.
TEST_F(UpstreamTest, AReuseTakesAConnectionOfTheCallersOwnLoopFirst) {
  base::IoWorkers loops(2);
  TestOrigin origin(TestOrigin::Mode::Plain);
  use_origin(origin);
  const pool::PoolKey key{PoolScheme::Http, "origin.test", 80, services_.network_generation()};
  auto acquire_on = [&](std::size_t loop) {
    auto acquire = [&]() -> asio::awaitable<std::optional<pool::AcquiredConnection>> {
      auto got = co_await acquire_upstream(services_, "origin.test", 80, PoolScheme::Http, false);
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    };
    return asio::co_spawn(loops.at(loop), acquire, asio::use_future).get();
  };
  auto first = acquire_on(0);
  auto second = acquire_on(1);  // the first is still taken: a connection of its own
  ASSERT_TRUE(first && second);
  const auto first_channel = first->sender.clone();
  services_.pool->checkin(key, std::move(first->sender), first->peer_addr);
  services_.pool->checkin(key, std::move(second->sender), second->peer_addr);
  for (int round = 0; round < 2; ++round) {
    auto again = acquire_on(0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->reused);
    EXPECT_TRUE(again->sender.same_connection(first_channel));
    services_.pool->checkin(key, std::move(again->sender), again->peer_addr);
  }
  services_.pool->clear();  // the connections go while their loops run
}

TEST_F(UpstreamTest, TlsHttp1WhenTheOriginOffersNoH2) {
  auto origin_ptr = trusted_origin(TestOrigin::Mode::TlsHttp1);
  auto& origin = *origin_ptr;
  auto first = get("origin.test", PoolScheme::Https);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(first.http2);
  EXPECT_TRUE(get("origin.test", PoolScheme::Https).reused);
  EXPECT_EQ(origin.accepts(), 1);
  ASSERT_TRUE(verdict("ORIGIN.test"));
  EXPECT_EQ(verdict("origin.test")->kind, state::TrustVerdict::Kind::Trusted);
}

TEST_F(UpstreamTest, Http2SessionCarriesConcurrentRequests) {
  auto origin_ptr = trusted_origin(TestOrigin::Mode::TlsHttp2);
  auto& origin = *origin_ptr;
  auto first = get("origin.test", PoolScheme::Https);
  EXPECT_TRUE(first.http2);
  EXPECT_EQ(first.body, "h2 GET /a?b=1 authority=origin.test body=0");

  std::vector<std::future<Fetched>> many;
  for (int i = 0; i < 6; ++i)
    many.push_back(asio::co_spawn(
        runtime_.io(), fetch("origin.test", PoolScheme::Https, false, "POST", std::string(100000, 'x')),
        asio::use_future));
  for (auto& f : many) {
    auto got = f.get();
    EXPECT_TRUE(got.reused && got.http2);
    EXPECT_EQ(got.body, "h2 POST /a?b=1 authority=origin.test body=100000");
  }
  EXPECT_EQ(origin.accepts(), 1);

  // A caller that needs HTTP/1.1 gets a connection of its own; the session stays pooled.
  auto h1 = get("origin.test", PoolScheme::Https, true);
  EXPECT_FALSE(h1.http2);
  EXPECT_FALSE(h1.reused);
  EXPECT_TRUE(h1.body.starts_with("h1 GET /a?b=1"));
  EXPECT_EQ(origin.accepts(), 2);
  EXPECT_TRUE(get("origin.test", PoolScheme::Https).http2);
  EXPECT_EQ(origin.accepts(), 2);
}

// Exchanges that find no session at once all wait for the connect permit; the first new session
// is pooled as soon as it is made, and the others take it then instead of each opening its own
// connection, one permit after the other.
TEST_F(UpstreamTest, Http2ExchangesThatFindNoSessionShareTheFirstNewOne) {
  auto origin = trusted_origin(TestOrigin::Mode::TlsHttp2);
  services_.dialer = std::make_shared<OneAtATimeDialer>(origin->port());
  std::vector<std::future<Fetched>> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(asio::co_spawn(runtime_.io(), fetch("origin.test", PoolScheme::Https), asio::use_future));
  for (auto& f : many) {
    auto got = f.get();
    EXPECT_TRUE(got.http2);
    EXPECT_EQ(got.body, "h2 GET /a?b=1 authority=origin.test body=0");
  }
  EXPECT_EQ(origin->accepts(), 1);
}

// An exchange that found nothing pooled and waited for the connect permit takes an HTTP/1.1
// connection returned while it waited instead of dialling another.
TEST_F(UpstreamTest, AConnectionPooledWhileWaitingForThePermitIsTakenInstead) {
  auto origin = trusted_origin(TestOrigin::Mode::TlsHttp1);
  auto dialer = std::make_shared<OneAtATimeDialer>(origin->port());
  services_.dialer = dialer;
  ASSERT_EQ(get("origin.test", PoolScheme::Https).status, 200);
  const pool::PoolKey key{PoolScheme::Https, "origin.test", 443, services_.network_generation()};
  auto in_use = services_.pool->checkout(key);  // another exchange has the one connection
  ASSERT_TRUE(in_use);
  auto permit = dialer->gate().try_acquire();  // and another connect holds the permit
  ASSERT_TRUE(permit);
  auto waiting = asio::co_spawn(runtime_.io(), fetch("origin.test", PoolScheme::Https), asio::use_future);
  ASSERT_TRUE(corvane::testing::eventually([&] { return dialer->gate().waiting() == 1; }));
  services_.pool->checkin(key, std::move(in_use->sender), in_use->peer_addr);
  permit.reset();
  const auto got = waiting.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.reused);
  EXPECT_EQ(origin->accepts(), 1);
}

// With a loop for the sessions given, the one HTTP/2 session does its work there and nowhere
// else: while that loop is held, a request on the pooled session waits, and it completes once the
// loop runs again. Answers beyond the windows still arrive whole across the two loops.
TEST_F(UpstreamTest, Http2SessionWorksOnTheLoopGivenForIt) {
  auto origin = trusted_origin(TestOrigin::Mode::TlsHttp2);
  auto& loops = session_loops_;
  std::atomic<int> sessions{0};
  services_.session_loop = [&] {
    ++sessions;
    return loops.next();
  };
  auto first = get("origin.test", PoolScheme::Https);
  EXPECT_TRUE(first.http2);
  EXPECT_EQ(first.body, "h2 GET /a?b=1 authority=origin.test body=0");

  std::promise<void> hold;
  std::promise<void> held;
  asio::post(loops.next(), [&] {
    held.set_value();
    hold.get_future().wait();
  });
  held.get_future().wait();
  auto waiting = asio::co_spawn(runtime_.io(), fetch("origin.test", PoolScheme::Https), asio::use_future);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  hold.set_value();
  auto got = waiting.get();
  EXPECT_TRUE(got.reused && got.http2);
  EXPECT_EQ(got.body, "h2 GET /a?b=1 authority=origin.test body=0");

  constexpr std::size_t kSize = 3'000'000;
  std::vector<std::future<Fetched>> big;
  for (int i = 0; i < 3; ++i)
    big.push_back(asio::co_spawn(runtime_.io(),
                                 fetch("origin.test", PoolScheme::Https, false, "POST",
                                       std::string(100000, 'x'), fmt::format("/big/{}", kSize)),
                                 asio::use_future));
  for (auto& f : big) {
    auto answer = f.get();
    ASSERT_TRUE(corvane::testing::is_big_answer(answer.body, kSize));
  }
  EXPECT_EQ(origin->accepts(), 1);
  EXPECT_EQ(sessions.load(), 1);
  // A connection that must speak HTTP/1.1 stays where it was dialled.
  EXPECT_FALSE(get("origin.test", PoolScheme::Https, true).http2);
  EXPECT_EQ(sessions.load(), 1);
}

// An answer head later than the limit fails the request with the same timeout over either
// protocol. Over HTTP/2 the late stream is cancelled and the session carries the next request.
TEST_F(UpstreamTest, AnAnswerHeadLaterThanTheLimitFailsTheRequestOverEitherProtocol) {
  auto origin_ptr = trusted_origin(TestOrigin::Mode::TlsHttp2);
  auto& origin = *origin_ptr;
  services_.response_head_timeout = 300ms;
  ASSERT_TRUE(get("origin.test", PoolScheme::Https).http2);  // the session is pooled
  for (const bool force_http1 : {true, false}) {
    SCOPED_TRACE(force_http1 ? "HTTP/1.1" : "HTTP/2");
    auto late = run(fetch("origin.test", PoolScheme::Https, force_http1, "GET", std::nullopt, "/silent"));
    EXPECT_EQ(late.http2, !force_http1);
    EXPECT_EQ(late.body, "send failed: timed out waiting for the peer");
  }
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (origin.resets() < 1 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_EQ(origin.resets(), 1);
  auto next = get("origin.test", PoolScheme::Https);
  EXPECT_TRUE(next.http2 && next.reused) << "the HTTP/2 session outlives its late stream";
  EXPECT_EQ(next.body, "h2 GET /a?b=1 authority=origin.test body=0");
  EXPECT_EQ(origin.accepts(), 2);
}

// Answers larger than the stream and connection windows, read side by side, arrive whole and in
// order; a trailer follows its body.
TEST_F(UpstreamTest, Http2AnswersBeyondTheWindowsArriveWholeWithTheirTrailers) {
  auto origin_ptr = trusted_origin(TestOrigin::Mode::TlsHttp2);
  constexpr std::size_t kSize = 6'000'000;
  auto small = get("origin.test", PoolScheme::Https);
  EXPECT_EQ(small.body, "h2 GET /a?b=1 authority=origin.test body=0");
  std::vector<std::future<Fetched>> big;
  for (int i = 0; i < 3; ++i)
    big.push_back(asio::co_spawn(
        runtime_.io(),
        fetch("origin.test", PoolScheme::Https, false, "GET", std::nullopt, fmt::format("/big/{}", kSize)),
        asio::use_future));
  for (auto& f : big) {
    auto got = f.get();
    ASSERT_TRUE(corvane::testing::is_big_answer(got.body, kSize));
  }
  auto trailed = run(fetch("origin.test", PoolScheme::Https, false, "GET", std::nullopt, "/trailers"));
  EXPECT_EQ(trailed.body, "h2 GET /trailers authority=origin.test body=0");
  EXPECT_EQ(trailed.trailers, (HeaderList{{"x-checksum", "abc"}}));
  EXPECT_EQ(origin_ptr->accepts(), 1);
}

// A reader that takes the answer's head and nothing more lets the origin send a small first window
// and the one it opened by taking what came with the head, not the protocol's default 64 KiB twice
// over: thousands of clients that stopped reading then hold a few KiB each of an HTTP/2 origin's
// answers.
TEST_F(UpstreamTest, Http2AReaderThatStopsAfterTheHeadHoldsTheOriginToASmallWindow) {
  auto origin = trusted_origin(TestOrigin::Mode::TlsHttp2);
  auto acquired = run(acquire_upstream(services_, "origin.test", 443, PoolScheme::Https, false));
  ASSERT_TRUE(acquired && acquired->sender.is_http2());
  ForwardTarget target{"GET", "/big/4000000", PoolScheme::Https, "origin.test", 443, UpstreamVersion::Http2};
  auto request = build_forward_request(target, {{"accept", "*/*"}}, std::nullopt, HeaderCaseMap());
  auto response = run(acquired->sender.send_request(std::move(*request)));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  // Until the origin has sent all it may: nothing more for a while.
  std::size_t sent = 0;
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = origin->http2_body_bytes_sent();
    quiet = now == sent ? quiet + 1 : 0;
    sent = now;
  }
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, 3u * 16'384) << "the origin sent past a small window";
  response->body.reset();
}

// An answer the origin sends in many small DATA frames reaches the reader joined: a piece per
// frame would cost every later step (the capture, the client's TLS records) a round of its own.
TEST_F(UpstreamTest, Http2AnswerPiecesReachTheReaderJoinedAndInOrder) {
  auto origin = trusted_origin(TestOrigin::Mode::TlsHttp2);
  constexpr std::size_t kSize = 200'000;  // 2,000 frames, past one batch
  auto got = run(
      fetch("origin.test", PoolScheme::Https, false, "GET", std::nullopt, fmt::format("/pieces/{}", kSize)));
  ASSERT_TRUE(got.http2) << got.body;
  ASSERT_TRUE(corvane::testing::is_big_answer(got.body, kSize));
  EXPECT_LT(got.data_frames, 100u);
}

// Requests given up at moments around their answer heads' arrival, each answer larger than the
// stream window, leave the connection's window open: the next request on the same connection
// still gets all of its answer.
TEST_F(UpstreamTest, Http2RequestsGivenUpBeforeTheirAnswersLeaveTheConnectionWindowOpen) {
  using namespace asio::experimental::awaitable_operators;
  auto origin = trusted_origin(TestOrigin::Mode::TlsHttp2);
  EXPECT_TRUE(get("origin.test", PoolScheme::Https).http2);
  const auto within = [this](std::chrono::steady_clock::duration limit,
                             std::string path) -> asio::awaitable<std::optional<Fetched>> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto fetched = fetch("origin.test", PoolScheme::Https, false, "GET", std::nullopt, std::move(path));
    auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(fetched) || std::move(waited));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
  };
  for (int i = 0; i < 20; ++i) (void)run(within(std::chrono::microseconds(100 * i), "/big/4194304"));
  constexpr std::size_t kSize = 8'388'608;
  // A window left shut stops the answer for good; the bound only ends the test then, and is
  // generous because an instrumented build on a loaded machine carries 8 MiB slowly.
  auto last = run(within(60s, fmt::format("/big/{}", kSize)));
  ASSERT_TRUE(last) << "the answer stopped coming";
  EXPECT_EQ(last->body.size(), kSize);
  EXPECT_EQ(origin->accepts(), 1);
}

// The header list size advertised to the origin holds while its answer head is decoded: a head of
// exactly the limit passes, one byte more or a table entry named 2000 times (6 MB decoded from
// about 5 KB) fails that exchange alone, and the session goes on with its HPACK state intact.
TEST_F(UpstreamTest, Http2AnswerHeadsPastTheAdvertisedListSizeFailTheirStreamOnly) {
  auto origin = trusted_origin(TestOrigin::Mode::TlsHttp2);
  const auto limit = base::kUpstreamLimits.http2_header_list_bytes;
  struct Case {
    std::string path;
    bool passes;
  };
  for (const Case& c : {Case{fmt::format("/head-bytes/{}", limit), true},
                        Case{fmt::format("/head-bytes/{}", limit + 1), false}, Case{"/bomb", false}}) {
    SCOPED_TRACE(c.path);
    auto got = run(fetch("origin.test", PoolScheme::Https, false, "GET", std::nullopt, c.path));
    EXPECT_TRUE(got.http2);
    if (c.passes) {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "h2 GET " + c.path + " authority=origin.test body=0");
    } else {
      EXPECT_EQ(got.status, 0);
      EXPECT_NE(got.body.find("header list larger than 262144 bytes"), std::string::npos) << got.body;
    }
    EXPECT_EQ(get("origin.test", PoolScheme::Https).body, "h2 GET /a?b=1 authority=origin.test body=0");
  }
  EXPECT_EQ(origin->accepts(), 1);
}

TEST_F(UpstreamTest, CertificateRefusalsAreRecordedWithTheirReason) {
  TestCa stranger("Stranger CA");
  struct Case {
    const char* name;
    corvane::testing::IssuedCert cert;
    std::string expected_parts;
  };
  std::vector<Case> cases;
  cases.push_back({"expired", ca_.issue({.san = "DNS:origin.test", .not_before = -48h, .not_after = -24h}),
                   "expired on "});
  cases.push_back({"wrong host", ca_.issue({.san = "DNS:elsewhere.test"}), "does not cover this hostname"});
  cases.push_back(
      {"unknown CA", stranger.issue({.san = "DNS:origin.test"}), "is not signed by a trusted authority"});
  trust(ca_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_.trust = std::make_shared<state::UpstreamTrustStore>();
    TestOrigin origin(TestOrigin::Mode::TlsHttp2, &c.cert);
    use_origin(origin);
    auto got = get("origin.test", PoolScheme::Https);
    EXPECT_EQ(got.status, 502);
    auto v = verdict("origin.test");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->kind, state::TrustVerdict::Kind::Untrusted);
    const auto summary = v->problem->summary();
    EXPECT_TRUE(summary.starts_with("the certificate " + c.expected_parts)) << summary;
    EXPECT_EQ(got.body, "The certificate for origin.test could not be verified: " + summary);
    EXPECT_EQ(v->problem->fingerprint, certs::sha256(c.cert.der));
  }
}

TEST_F(UpstreamTest, AcceptedFingerprintLetsThatLeafThroughButStaysUntrusted) {
  TestCa stranger("Stranger CA");
  auto cert = stranger.issue({.san = "DNS:origin.test"});
  TestOrigin origin(TestOrigin::Mode::TlsHttp1, &cert);
  use_origin(origin);
  trust(ca_);
  services_.trust->note_client_accepted("origin.test", 443, certs::sha256(cert.der));
  auto got = get("origin.test", PoolScheme::Https);
  EXPECT_EQ(got.status, 200) << got.body;
  ASSERT_TRUE(verdict("origin.test"));
  EXPECT_EQ(verdict("origin.test")->kind, state::TrustVerdict::Kind::Untrusted);
}

// The platform's verdict decides; an accepted fingerprint overrides only a verdict about the
// certificate. A check that failed in itself (out of memory) judged nothing, and stays a refusal.
TEST_F(UpstreamTest, AnAcceptedFingerprintPassesOnlyCertificateFaults) {
  auto cert = ca_.issue({.san = "DNS:origin.test"});
  TestOrigin origin(TestOrigin::Mode::TlsHttp1, &cert);
  use_origin(origin);
  services_.trust->note_client_accepted("origin.test", 443, certs::sha256(cert.der));
  const struct {
    int verdict;
    unsigned status;
    state::TrustVerdict::Kind kind;
  } cases[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 200, state::TrustVerdict::Kind::Untrusted},
      {X509_V_ERR_OUT_OF_MEM, 502, state::TrustVerdict::Kind::Untrusted},
      {X509_V_OK, 200, state::TrustVerdict::Kind::Trusted},
  };
  for (const auto& c : cases) {
    auto judge = std::make_shared<platform::RecordingPlatformVerifier>(c.verdict);
    services_.connector =
        certs::build_tls_connector(certs::mitm_server_alpn_protocols(), certs::TrustSource::judged_by(judge));
    services_.pool->clear();
    const auto got = get("origin.test", PoolScheme::Https);
    EXPECT_EQ(got.status, c.status) << c.verdict << " " << got.body;
    ASSERT_TRUE(verdict("origin.test")) << c.verdict;
    EXPECT_EQ(verdict("origin.test")->kind, c.kind) << c.verdict;
    const auto asked = judge->asked();
    ASSERT_EQ(asked.size(), 1u) << c.verdict;
    EXPECT_EQ(asked[0].leaf_der, cert.der);
    EXPECT_EQ(asked[0].host, "origin.test");
  }
}

TEST_F(UpstreamTest, FailuresBeforeTlsLeaveTheVerdictAlone) {
  auto cert = ca_.issue({});
  TestOrigin origin(TestOrigin::Mode::TlsHttp1, &cert);
  use_origin(origin);
  trust(ca_);
  auto bracketed = get("[::1]", PoolScheme::Https);
  EXPECT_EQ(bracketed.status, 400);
  EXPECT_EQ(bracketed.body, "Invalid hostname: [::1]");
  EXPECT_FALSE(services_.trust->entry("[::1]", 443)->fresh_verdict(0));

  // An IPv4 literal is a valid server name; the certificate must cover the address.
  EXPECT_EQ(get("127.0.0.1", PoolScheme::Https).status, 200);

  services_.dialer = std::make_shared<LocalDialer>(1);
  auto refused = get("origin.test", PoolScheme::Http);
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body.starts_with("Connect failed: ")) << refused.body;
}

// A pooled connection that the origin resets while it is idle is not handed out again: the next
// exchange goes out on a fresh connection, and the idle connection's end is logged as an error.
TEST_F(UpstreamTest, AnIdleConnectionResetByTheOriginIsDroppedAndItsEndLogged) {
  asio::io_context origin_io;
  tcp::acceptor acceptor(origin_io, {asio::ip::make_address("127.0.0.1"), 0});
  services_.dialer = std::make_shared<LocalDialer>(acceptor.local_endpoint().port());
  std::promise<void> answered_first;
  std::promise<void> reset_done;
  std::thread origin([&] {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (int i = 0; i < 2; ++i) {
      tcp::socket peer(origin_io);
      acceptor.accept(peer);
      std::string head;
      asio::read_until(peer, asio::dynamic_buffer(head), "\r\n\r\n");
      asio::write(peer, asio::buffer(answer));
      if (i == 1) break;
      answered_first.set_value();
      // The answer has been read once the client checks the connection back in; then a reset.
      std::this_thread::sleep_for(100ms);
      peer.set_option(asio::socket_base::linger(true, 0));
      peer.close();
      reset_done.set_value();
    }
  });
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  EXPECT_EQ(get("origin.test", PoolScheme::Http).body, "ok");
  answered_first.get_future().wait();
  reset_done.get_future().wait();
  std::this_thread::sleep_for(50ms);
  const auto again = get("origin.test", PoolScheme::Http);
  origin.join();
  EXPECT_EQ(again.body, "ok");
  EXPECT_FALSE(again.reused);
  EXPECT_EQ(log.at(spdlog::level::warn),
            std::vector<std::string>{"Upstream connection driver to origin.test:80 ended with error: error "
                                     "reading or writing the connection: Connection reset by peer"});
}

// An origin that closes in the middle of an answer ends its connection: the reader of the body gets
// the error, and the driver logs its end at debug, whether the answer meant to keep the connection
// or not.
TEST_F(UpstreamTest, AnAnswerCutOffByTheOriginLogsTheDriversEnd) {
  for (const std::string connection : {"", "Connection: close\r\n"}) {
    SCOPED_TRACE(connection);
    asio::io_context origin_io;
    tcp::acceptor acceptor(origin_io, {asio::ip::make_address("127.0.0.1"), 0});
    services_.dialer = std::make_shared<LocalDialer>(acceptor.local_endpoint().port());
    std::thread origin([&] {
      tcp::socket peer(origin_io);
      acceptor.accept(peer);
      std::string head;
      asio::read_until(peer, asio::dynamic_buffer(head), "\r\n\r\n");
      asio::write(peer, asio::buffer("HTTP/1.1 200 OK\r\n" + connection + "Content-Length: 10\r\n\r\nabc"));
      peer.shutdown(tcp::socket::shutdown_send);
      // The client closes once it has met the end.
      boost::system::error_code ignored;
      asio::read(peer, asio::dynamic_buffer(head), ignored);
    });
    corvane::testing::LogCapture log(logger(), spdlog::level::debug);
    const auto cut = get("origin.test", PoolScheme::Http);
    origin.join();
    EXPECT_EQ(cut.body, "error: connection closed before message completed");
    EXPECT_EQ(log.at(spdlog::level::debug),
              std::vector<std::string>{"Upstream connection driver to origin.test:80 ended: connection "
                                       "closed before message completed"});
    EXPECT_EQ(services_.pool->idle_http1_count(
                  {PoolScheme::Http, "origin.test", 80, services_.network_generation()}),
              0u);
  }
}

// An origin that takes the TCP connection and never answers the ClientHello fails the connect at
// the handshake limit, as a TLS failure: 502 with its text, the line logged, no verdict recorded.
TEST_F(UpstreamTest, ATlsHandshakeTheOriginNeverAnswersFailsAtItsLimit) {
  corvane::testing::LogCapture log(logger(), spdlog::level::debug);
  tcp::acceptor silent(runtime_.io(), {asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  services_.dialer = std::make_shared<LocalDialer>(silent.local_endpoint().port());
  services_.tls_handshake_timeout = 300ms;
  trust(ca_);
  const auto started = std::chrono::steady_clock::now();
  // Bounded here too, so a connect that never ends fails the test instead of hanging it.
  auto answered = [&]() -> asio::awaitable<std::pair<std::uint16_t, std::string>> {
    auto fetched = co_await fetch("origin.test", PoolScheme::Https);
    co_return std::pair(fetched.status, std::move(fetched.body));
  };
  auto answer = run(network::within(answered(), 10s));
  ASSERT_TRUE(answer) << "the connect did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(answer->first, 502);
  EXPECT_EQ(answer->second, "TLS connect failed: the origin did not finish the TLS handshake within 300ms");
  EXPECT_TRUE(log.contains(spdlog::level::err,
                           "TLS connect failed to origin.test: the origin did not finish the TLS handshake "
                           "within 300ms"));
  EXPECT_FALSE(verdict("origin.test"));
}

TEST_F(UpstreamTest, TrustProbeConnectsOnceAndPoolsItsConnection) {
  auto origin_ptr = trusted_origin(TestOrigin::Mode::TlsHttp2);
  auto& origin = *origin_ptr;
  std::vector<std::future<state::TrustVerdict>> probes;
  for (int i = 0; i < 3; ++i)
    probes.push_back(
        asio::co_spawn(runtime_.io(), resolve_origin_trust(services_, "origin.test", 443), asio::use_future));
  for (auto& p : probes) EXPECT_EQ(p.get().kind, state::TrustVerdict::Kind::Trusted);
  EXPECT_EQ(origin.accepts(), 1);
  auto next = get("origin.test", PoolScheme::Https);
  EXPECT_TRUE(next.reused && next.http2);
  EXPECT_EQ(run(resolve_origin_trust(services_, "ORIGIN.test", 443)).kind,
            state::TrustVerdict::Kind::Trusted);
  EXPECT_EQ(origin.accepts(), 1);

  services_.generation->fetch_add(1);
  EXPECT_EQ(run(resolve_origin_trust(services_, "origin.test", 443)).kind,
            state::TrustVerdict::Kind::Trusted);
  EXPECT_EQ(origin.accepts(), 2);
}

TEST_F(UpstreamTest, TrustProbeOfAnUnreachableOriginIsUndetermined) {
  services_.dialer = std::make_shared<LocalDialer>(1);
  EXPECT_EQ(run(resolve_origin_trust(services_, "origin.test", 443)).kind,
            state::TrustVerdict::Kind::Undetermined);
  EXPECT_FALSE(verdict("origin.test"));
}

TEST_F(UpstreamTest, TrustProbeWaitingForABusyGateEndsWhenCancelledAndTakesNothing) {
  auto busy = services_.trust->entry("origin.test", 443)->probe_gate().try_hold();
  ASSERT_TRUE(busy);
  asio::io_context io;  // one thread, run here: the probe is parked at the gate after poll()
  asio::cancellation_signal cancel;
  auto probe = asio::co_spawn(io, resolve_origin_trust(services_, "origin.test", 443),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.poll();
  EXPECT_EQ(probe.wait_for(0s), std::future_status::timeout);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_EQ(probe.wait_for(0s), std::future_status::ready) << "the wait ends with the gate still held";
  EXPECT_THROW(probe.get(), boost::system::system_error);
  busy.reset();
  EXPECT_TRUE(services_.trust->entry("origin.test", 443)->probe_gate().try_hold());
}

TEST_F(UpstreamTest, PrewarmPoolsTheConnectionOrSkips) {
  auto origin_ptr = trusted_origin(TestOrigin::Mode::TlsHttp1);
  auto& origin = *origin_ptr;
  std::vector<std::future<void>> tasks;
  TaskSpawner spawn = [&](asio::awaitable<void> task) {
    tasks.push_back(asio::co_spawn(runtime_.io(), std::move(task), asio::use_future));
  };
  prewarm_https(std::make_shared<UpstreamServices>(services_), "origin.test", 443, spawn);
  tasks.back().get();
  EXPECT_EQ(verdict("origin.test")->kind, state::TrustVerdict::Kind::Trusted);
  EXPECT_TRUE(get("origin.test", PoolScheme::Https).reused);
  EXPECT_EQ(origin.accepts(), 1);

  // A busy gate or a saturated coordinator: no connection, and no trust entry for a new origin.
  auto gate = services_.trust->entry("origin.test", 443)->probe_gate().try_hold();
  prewarm_https(std::make_shared<UpstreamServices>(services_), "origin.test", 443, spawn);
  tasks.back().get();
  services_.dialer = std::make_shared<LocalDialer>(origin.port(), true);
  prewarm_https(std::make_shared<UpstreamServices>(services_), "new.test", 443, spawn);
  tasks.back().get();
  EXPECT_EQ(origin.accepts(), 1);
  EXPECT_EQ(services_.trust->size(), 1u);
}

// The path a user takes: the proxy's upstream verifier refuses a self-signed origin, the user accepts
// the refused certificate through the application state, and the next handshake lets that
// certificate through; all on the services the proxy builds from the state.
TEST(UpstreamTrustOfTheState, CertificateAcceptedThroughTheStateLetsTheVerifierPass) {
  test::RunningProxy proxy;
  auto services = make_proxy_services(proxy.shared_state(), process_os_lookup());
  TestCa ca;  // signs nothing here: the origin's certificate signs itself
  auto cert = ca.self_signed({.san = "IP:127.0.0.1"});
  TestOrigin origin(TestOrigin::Mode::TlsHttp1, &cert);
  test::Runtime runtime;
  auto connect = [&] {
    return runtime.run([](std::shared_ptr<UpstreamServices> upstream,
                          std::uint16_t port) -> asio::awaitable<std::pair<std::uint16_t, std::string>> {
      auto acquired = co_await acquire_upstream(*upstream, "127.0.0.1", port, PoolScheme::Https, false);
      if (acquired) co_return std::pair<std::uint16_t, std::string>{200, ""};
      co_return std::pair{acquired.error().status, co_await proxy::testing::drain(*acquired.error().body)};
    }(services->upstream, origin.port()));
  };
  auto& trust = proxy.state().upstream_trust();
  auto verdict = [&] {
    return trust.entry("127.0.0.1", origin.port())->fresh_verdict(proxy.state().network_generation());
  };

  const auto [refused_status, refused_body] = connect();
  EXPECT_EQ(refused_status, 502);
  EXPECT_TRUE(
      refused_body.starts_with("The certificate for 127.0.0.1 could not be verified: the certificate "
                               "is not signed by a trusted authority"))
      << refused_body;
  auto refused = verdict();
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->kind, state::TrustVerdict::Kind::Untrusted);
  EXPECT_EQ(refused->problem->fingerprint, certs::sha256(cert.der));

  // The state learned the refusal from the verifier; the acceptance goes back the same way.
  trust.note_client_accepted("127.0.0.1", origin.port(), refused->problem->fingerprint);
  EXPECT_EQ(connect().first, 200);
  EXPECT_EQ(origin.accepts(), 2);
  ASSERT_TRUE(verdict());
  EXPECT_EQ(verdict()->kind, state::TrustVerdict::Kind::Untrusted) << "accepted, never trusted";
}

}  // namespace
}  // namespace corvane::proxy::upstream
