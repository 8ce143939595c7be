// The generic upgrade tunnel over real sockets (half-closes, the drain and idle limits shortened,
// an abort), the WebSocket header questions, and tunnel slot admission.

#include "proxy/tunnels/upgrade_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "http/answers.h"
#include "proxy/pipeline/tunnel_slot.h"
#include "proxy/server/tasks.h"
#include "proxy/test_support.h"
#include "proxy/test_util.h"
#include "proxy/tunnels/websocket_tunnel.h"
#include "support/eventually.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class UpgradeTunnelTest : public ::testing::Test {
 protected:
  // Before the runtime, so its threads (whose coroutines log on their way out) end before the
  // default logger is given back.
  test::LogCapture log;
  test::Runtime runtime;
  asio::io_context test_io;
  std::shared_ptr<TunnelBudget> budget = TunnelBudget::with_capacity(2);

  std::pair<tcp::socket, tcp::socket> socket_pair() {
    tcp::acceptor acceptor(runtime.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket far(test_io);
    far.connect(acceptor.local_endpoint());
    return {std::move(far), acceptor.accept()};
  }

  static std::string read_exactly(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    asio::read(s, asio::buffer(out));
    return out;
  }
};

TEST_F(UpgradeTunnelTest, PumpsBothWaysWithEachSidesEarlyBytesFirstAndRecordsTheClose) {
  auto [client, client_near] = socket_pair();
  auto [origin, origin_near] = socket_pair();
  auto [client_sender, client_pending] = make_upgrade(runtime.executor());
  auto [origin_sender, origin_pending] = make_upgrade(runtime.executor());
  std::promise<std::pair<std::string, TunnelTotals>> closed;
  upgrade_tunnel::UpgradeTunnel tunnel{"12", std::move(client_pending), std::move(origin_pending),
                                       *budget->try_acquire()};
  auto done =
      asio::co_spawn(runtime.strand(),
                     upgrade_tunnel::run_upgrade_tunnel(std::move(tunnel),
                                                        [&](const std::string& id, const TunnelTotals& t) {
                                                          closed.set_value({id, t});
                                                        }),
                     asio::use_future);
  client_sender.complete({make_byte_stream(std::move(client_near)), "hi-origin"});
  origin_sender.complete({make_byte_stream(std::move(origin_near)), "hi-client"});

  EXPECT_EQ(read_exactly(client, 9), "hi-client");
  EXPECT_EQ(read_exactly(origin, 9), "hi-origin");
  asio::write(client, asio::buffer(std::string("ping")));
  EXPECT_EQ(read_exactly(origin, 4), "ping");
  asio::write(origin, asio::buffer(std::string("pong!")));
  EXPECT_EQ(read_exactly(client, 5), "pong!");
  client.shutdown(tcp::socket::shutdown_send);
  // The half-close reaches the origin, whose last words still reach the client.
  EXPECT_EQ(test::read_to_end(origin), std::make_pair(std::string(), true));
  asio::write(origin, asio::buffer(std::string("bye")));
  origin.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(test::read_to_end(client), std::make_pair(std::string("bye"), true));

  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto [id, totals] = closed.get_future().get();
  EXPECT_EQ(id, "12");
  EXPECT_EQ(totals.client_to_server_bytes, 13u);
  EXPECT_EQ(totals.server_to_client_bytes, 17u);
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST_F(UpgradeTunnelTest, AFailedHandOverDropsBothSidesAndRecordsNothing) {
  auto [client, client_near] = socket_pair();
  auto [client_sender, client_pending] = make_upgrade(runtime.executor());
  std::optional<UpgradeSender> origin_sender;
  auto [sender, origin_pending] = make_upgrade(runtime.executor());
  origin_sender.emplace(std::move(sender));
  bool recorded = false;
  upgrade_tunnel::UpgradeTunnel tunnel{"3", std::move(client_pending), std::move(origin_pending),
                                       *budget->try_acquire()};
  auto done = asio::co_spawn(
      runtime.strand(),
      upgrade_tunnel::run_upgrade_tunnel(std::move(tunnel), [&](auto&&...) { recorded = true; }),
      asio::use_future);
  client_sender.complete({make_byte_stream(std::move(client_near)), ""});
  origin_sender.reset();  // the origin's connection task went away before handing over
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(budget->in_flight(), 0u);
  EXPECT_EQ(test::read_to_end(client).first, "");
  EXPECT_EQ(
      log.find(spdlog::level::debug, "Upgrade failed for request 3: connection closed before upgrade").size(),
      1u);
}

// A stream whose writes wait until the test lets them through.
class HeldWrites final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  // The tunnel's loop ends the stream after the test thread let its write go; the lock orders the
  // two (the socket close between them is not an order the thread checker sees).
  ~HeldWrites() override {
    std::lock_guard lock(mutex_);
    held_ = nullptr;
  }
  void write_some(asio::const_buffer buffer, ByteStream::IoHandler handler) override {
    std::lock_guard lock(mutex_);
    held_ = [this, buffer, handler = std::move(handler)]() mutable {
      inner_.async_write_some(buffer, std::move(handler));
    };
  }
  // The write waiting now goes on, on the stream's own executor; false when none waits.
  bool release() {
    std::lock_guard lock(mutex_);
    if (!held_) return false;
    asio::post(executor(), std::move(held_));
    held_ = nullptr;
    return true;
  }

 private:
  std::mutex mutex_;
  std::move_only_function<void()> held_;
};

// What a direction's tap was handed, in order.
struct TappedChunks {
  std::mutex mutex;
  std::vector<std::string> chunks;
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return chunks;
  }
};

class RecordingTap final : public upgrade_tunnel::ChunkTap {
 public:
  explicit RecordingTap(std::shared_ptr<TappedChunks> into) : into_(std::move(into)) {}
  void forwarded(std::span<const char> chunk) override {
    std::lock_guard lock(into_->mutex);
    into_->chunks.emplace_back(chunk.begin(), chunk.end());
  }

 private:
  std::shared_ptr<TappedChunks> into_;
};

// A chunk is captured before its write to the other side: the peer can answer the moment the bytes
// reach it, and the other direction must not capture that answer (an echoed WebSocket frame, say)
// ahead of what it answers.
TEST_F(UpgradeTunnelTest, AChunkIsCapturedBeforeItsWriteCompletes) {
  auto [client, client_near] = socket_pair();
  auto [origin, origin_near] = socket_pair();
  auto [client_sender, client_pending] = make_upgrade(runtime.executor());
  auto [origin_sender, origin_pending] = make_upgrade(runtime.executor());
  auto up = std::make_shared<TappedChunks>();
  upgrade_tunnel::TunnelKind kind{.websocket = false, .make_tap = [up](upgrade_tunnel::Direction d) {
                                    return d == upgrade_tunnel::Direction::ClientToUpstream
                                               ? std::make_unique<RecordingTap>(up)
                                               : std::unique_ptr<RecordingTap>();
                                  }};
  upgrade_tunnel::UpgradeTunnel tunnel{"7", std::move(client_pending), std::move(origin_pending),
                                       *budget->try_acquire()};
  auto done = asio::co_spawn(
      runtime.strand(), upgrade_tunnel::run_tunnel(std::move(kind), std::move(tunnel), [](auto&&...) {}, {}),
      asio::use_future);
  auto held = std::make_unique<HeldWrites>(make_byte_stream(std::move(origin_near)));
  HeldWrites* gate = held.get();
  client_sender.complete({make_byte_stream(std::move(client_near)), ""});
  origin_sender.complete({ByteStream(std::move(held)), ""});

  asio::write(client, asio::buffer(std::string("ping")));
  // Captured while its write to the origin still waits.
  EXPECT_TRUE(corvane::testing::eventually([&] { return up->seen() == std::vector<std::string>{"ping"}; }));
  ASSERT_TRUE(corvane::testing::eventually([&] { return gate->release(); }));
  EXPECT_EQ(read_exactly(origin, 4), "ping");
  client.close();
  origin.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(up->seen(), std::vector<std::string>{"ping"});
}

// A tunnel task between two socket pairs: the test holds the far ends.
struct OpenTunnel {
  tcp::socket client;
  tcp::socket origin;
  std::future<void> done;
  std::future<std::pair<std::string, TunnelTotals>> closed;
};

class UpgradeTunnelLimitsTest : public UpgradeTunnelTest {
 protected:
  OpenTunnel open(upgrade_tunnel::TunnelTimings timings) {
    auto [client, client_near] = socket_pair();
    auto [origin, origin_near] = socket_pair();
    auto [client_sender, client_pending] = make_upgrade(runtime.executor());
    auto [origin_sender, origin_pending] = make_upgrade(runtime.executor());
    auto closed = std::make_shared<std::promise<std::pair<std::string, TunnelTotals>>>();
    upgrade_tunnel::UpgradeTunnel tunnel{"5", std::move(client_pending), std::move(origin_pending),
                                         *budget->try_acquire()};
    auto done = asio::co_spawn(runtime.strand(),
                               upgrade_tunnel::run_upgrade_tunnel(
                                   std::move(tunnel),
                                   [closed](const std::string& id, const TunnelTotals& t) {
                                     closed->set_value({id, t});
                                   },
                                   timings),
                               asio::use_future);
    client_sender.complete({make_byte_stream(std::move(client_near)), ""});
    origin_sender.complete({make_byte_stream(std::move(origin_near)), ""});
    return {std::move(client), std::move(origin), std::move(done), closed->get_future()};
  }
};

TEST_F(UpgradeTunnelLimitsTest, AHalfClosedPeerWhoseCounterpartHoldsOnIsCutAfterTheDrain) {
  struct Case {
    bool client_closes;  // else the origin half-closes
    std::string sibling;
  };
  const Case cases[] = {
      {true, "Upgraded tunnel 5 sibling (upstream→client) did not drain in 100ms, aborting"},
      {false, "Upgraded tunnel 5 sibling (client→upstream) did not drain in 100ms, aborting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sibling);
    log.clear();
    auto t = open({.idle = 1h, .drain = 100ms});
    tcp::socket& closer = c.client_closes ? t.client : t.origin;
    tcp::socket& holder = c.client_closes ? t.origin : t.client;
    asio::write(closer, asio::buffer(std::string("last")));
    EXPECT_EQ(read_exactly(holder, 4), "last");
    closer.shutdown(tcp::socket::shutdown_send);
    // The half-close arrives; the holder keeps its side open and says nothing.
    EXPECT_EQ(test::read_to_end(holder), std::make_pair(std::string(), true));
    ASSERT_EQ(t.done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(log.find(spdlog::level::debug, "sibling"), std::vector<std::string>{c.sibling});
    auto [id, totals] = t.closed.get();
    EXPECT_EQ(c.client_closes ? totals.client_to_server_bytes : totals.server_to_client_bytes, 4u);
    EXPECT_TRUE(log.contains(
        spdlog::level::debug,
        fmt::format("Upgraded tunnel for request 5 closed (upstream={} bytes, downstream={} bytes)",
                    totals.client_to_server_bytes, totals.server_to_client_bytes)));
    // Both connections are closed with the task.
    EXPECT_EQ(test::read_to_end(closer).first, "");
    EXPECT_EQ(budget->in_flight(), 0u);
  }
}

TEST_F(UpgradeTunnelLimitsTest, ASilentTunnelClosesAfterTheIdleLimitWhileTrafficKeepsItOpen) {
  auto t = open({.idle = 300ms, .drain = 100ms});
  // A chunk every 100 ms, from one side only, keeps both directions open past the limit.
  for (int i = 0; i < 6; ++i) {
    asio::write(t.origin, asio::buffer(std::string("tick")));
    EXPECT_EQ(read_exactly(t.client, 4), "tick");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(t.done.wait_for(0s), std::future_status::timeout);
  // Then silence: both peers see the end, and the totals are still recorded.
  EXPECT_EQ(test::read_to_end(t.client).first, "");
  EXPECT_EQ(test::read_to_end(t.origin).first, "");
  ASSERT_EQ(t.done.wait_for(10s), std::future_status::ready);
  const auto idle = log.find(spdlog::level::debug, "idle for");
  ASSERT_FALSE(idle.empty());
  EXPECT_TRUE(idle[0].starts_with("Upgraded tunnel 5 (upstream→client) idle for >300ms (after ")) << idle[0];
  EXPECT_EQ(t.closed.get().second.server_to_client_bytes, 24u);
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST_F(UpgradeTunnelLimitsTest, AnAbortedTunnelTaskClosesBothPeersAndGivesItsSlotBack) {
  ProxyTaskRegistry registry(runtime.executor());
  auto [client, client_near] = socket_pair();
  auto [origin, origin_near] = socket_pair();
  auto [client_sender, client_pending] = make_upgrade(runtime.executor());
  auto [origin_sender, origin_pending] = make_upgrade(runtime.executor());
  bool recorded = false;
  upgrade_tunnel::UpgradeTunnel tunnel{"9", std::move(client_pending), std::move(origin_pending),
                                       *budget->try_acquire()};
  registry.spawn(ProxyTaskKind::Upgrade,
                 upgrade_tunnel::run_upgrade_tunnel(std::move(tunnel), [&](auto&&...) { recorded = true; }));
  client_sender.complete({make_byte_stream(std::move(client_near)), ""});
  origin_sender.complete({make_byte_stream(std::move(origin_near)), ""});
  asio::write(client, asio::buffer(std::string("up")));
  EXPECT_EQ(read_exactly(origin, 2), "up");

  EXPECT_EQ(registry.abort_open_ended(), 1u);
  // Neither peer said goodbye, yet both connections end with the task.
  EXPECT_FALSE(test::read_to_end(client).first.size());
  EXPECT_FALSE(test::read_to_end(origin).first.size());
  for (int i = 0; i < 1000 && budget->in_flight() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(budget->in_flight(), 0u);
  EXPECT_FALSE(recorded);
}

TEST(WebSocketHeaders, IsWebSocketUpgrade) {
  struct Case {
    HeaderList headers;
    bool expected;
  };
  const Case cases[] = {
      {{{"Upgrade", "  WEBSOCKET \t"}}, true}, {{{"connection", "upgrade"}, {"upgrade", "websocket"}}, true},
      {{{"upgrade", "h2c"}}, false},           {{{"upgrade", "websocket, h2c"}}, false},
      {{{"x-upgrade", "websocket"}}, false},   {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_tunnel::is_websocket_upgrade(c.headers), c.expected);
}

TEST(WebSocketHeaders, NegotiatedPermessageDeflate) {
  using websocket_tunnel::PermessageDeflate;
  struct Case {
    HeaderList headers;
    std::optional<PermessageDeflate> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Sec-WebSocket-Extensions", "x-webkit-deflate-frame"}}, std::nullopt},
      {{{"Sec-WebSocket-Extensions", "permessage-deflate"}}, PermessageDeflate{false, false}},
      {{{"sec-websocket-extensions",
         "Permessage-Deflate; server_no_context_takeover; client_max_window_bits=10"}},
       PermessageDeflate{true, false}},
      {{{"sec-websocket-extensions",
         "foo; bar=\"a,b\", permessage-deflate;client_no_context_takeover ; "
         "SERVER_NO_CONTEXT_TAKEOVER"}},
       PermessageDeflate{true, true}},
      {{{"sec-websocket-extensions", "foo"}, {"sec-websocket-extensions", "permessage-deflate"}},
       PermessageDeflate{false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(websocket_tunnel::negotiated_permessage_deflate(c.headers), c.expected)
        << c.headers.at(0).second;
}

TEST(TunnelSlotAdmission, RefusesPastTheCapacityWithA503AndAdmitsAgainAfterARelease) {
  test::LogCapture log;
  asio::io_context io;
  auto budget = TunnelBudget::with_capacity(2);
  auto first = pipeline::acquire_tunnel_slot(*budget, "a.example:443");
  auto second = pipeline::acquire_tunnel_slot(*budget, "b.example:443");
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 3; ++i) {
    auto refused = pipeline::acquire_tunnel_slot(*budget, "c.example:443");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503);
    EXPECT_EQ(refused.error().headers, (HeaderList{{"content-type", "text/plain"}}));
    EXPECT_EQ(testing::run(io, testing::drain(*refused.error().body)),
              "Proxy tunnel limit reached (2 concurrent tunnels)");
    EXPECT_EQ(budget->in_flight(), 2u);
  }
  // The throttle lets the first refusal through and holds back the two within its interval.
  EXPECT_EQ(log.find(spdlog::level::warn, "Refusing tunnel to "),
            std::vector<std::string>{"Refusing tunnel to c.example:443: all 2 tunnel slots are in use"});
  first = std::unexpected(http::error_response(503, "released"));
  EXPECT_EQ(budget->in_flight(), 1u);
  EXPECT_TRUE(pipeline::acquire_tunnel_slot(*budget, "d.example:443"));
}

}  // namespace
}  // namespace corvane::proxy
