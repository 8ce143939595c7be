// Connecting to an origin's addresses: the family interleave, the race between refusing, silent and
// late addresses, the connect deadline, the OS lookup path, and socket tuning.
#include "network/connect.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <boost/asio/steady_timer.hpp>

#include "support/eventually.h"
#include "test_support.h"

namespace corvane::network::connect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Runtime;
using testing::ScriptedServer;
using namespace std::chrono_literals;

tcp::endpoint ep(const char* ip, uint16_t port = 443) {
  return tcp::endpoint(asio::ip::make_address(ip), port);
}

TEST(InterleaveTest, Ipv6FirstThenAlternatingByFamily) {
  EXPECT_EQ(
      interleave_addresses(
          {ep("192.0.2.1"), ep("2001:db8::1"), ep("192.0.2.2"), ep("192.0.2.3"), ep("2001:db8::2")}),
      (Endpoints{ep("2001:db8::1"), ep("192.0.2.1"), ep("2001:db8::2"), ep("192.0.2.2"), ep("192.0.2.3")}));
  EXPECT_EQ(interleave_addresses({ep("192.0.2.3"), ep("192.0.2.1"), ep("192.0.2.3")}),
            (Endpoints{ep("192.0.2.3"), ep("192.0.2.1"), ep("192.0.2.3")}));
  EXPECT_EQ(alternate({ep("::1", 1), ep("::1", 2), ep("::1", 3)}, {ep("::2", 1)}),
            (Endpoints{ep("::1", 1), ep("::2", 1), ep("::1", 2), ep("::1", 3)}));
  EXPECT_EQ(alternate({ep("::1", 1)}, {ep("::2", 1), ep("::2", 2), ep("::2", 3)}),
            (Endpoints{ep("::1", 1), ep("::2", 1), ep("::2", 2), ep("::2", 3)}));
}

// 192.0.2.1 is scripted: on port 1 it refuses at once, on any other port it never answers (until
// the attempt is abandoned). Every other address is really connected to.
class ScriptedConnector final : public Connector {
 public:
  struct Start {
    tcp::endpoint endpoint;
    std::chrono::steady_clock::time_point at;
  };

  asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> connect(
      const tcp::endpoint& endpoint) override {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back({endpoint, std::chrono::steady_clock::now()});
    }
    auto executor = co_await asio::this_coro::executor;
    if (endpoint.address() == asio::ip::make_address("192.0.2.1")) {
      if (endpoint.port() == 1)
        co_return std::unexpected(boost::system::error_code(asio::error::connection_refused));
      asio::steady_timer forever(executor, std::chrono::hours(1));
      auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      ++abandoned_;
      co_return std::unexpected(ec);
    }
    co_return co_await tcp_connector().connect(endpoint);
  }
  std::vector<Start> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int abandoned() const { return abandoned_; }

 private:
  std::mutex mutex_;
  std::vector<Start> starts_;
  std::atomic<int> abandoned_{0};
};

const tcp::endpoint kRefuses = ep("192.0.2.1", 1);
const tcp::endpoint kSilent = ep("192.0.2.1", 2);

struct Fixture {
  Runtime runtime{testing::kRuntimeThreads};
  ScriptedConnector connector;
  ConnectEnv env{nullptr, &connector, ConnectTimings{2s, 2s, 40ms}};
  ScriptedServer origin{[](tcp::socket& s) { testing::wait_for_close(s); }};
  tcp::endpoint live() const { return ep("127.0.0.1", origin.port()); }

  ConnectResult race(Endpoints addrs, std::optional<LateSource> late = std::nullopt) {
    return runtime.run(
        happy_eyeballs_connect(env, std::move(addrs), "origin.test:443", std::move(late), 1.5));
  }
  void wait_abandoned(int n) {
    (void)corvane::testing::eventually([&] { return connector.abandoned() >= n; });
    EXPECT_EQ(connector.abandoned(), n);
  }
};

TEST(RaceTest, AllRefusingAddressesEndWithTheLastError) {
  Fixture f;
  const auto begun = std::chrono::steady_clock::now();
  auto result = f.race({kRefuses, kRefuses, kRefuses});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 502);
  EXPECT_EQ(result.error().message,
            "Failed to connect: " + boost::system::error_code(asio::error::connection_refused).message());
  EXPECT_EQ(result.error().dns_ms, 1.5);
  // A failure does not pull the next start forward: the second and third starts wait out one and
  // two 40 ms steps. Measured from before the race, since timers never fire early but the first
  // start may be stamped late on a busy machine.
  auto starts = f.connector.starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[1].at - begun, 40ms);
  EXPECT_GE(starts[2].at - begun, 80ms);
}

TEST(RaceTest, SilentAddressIsOvertakenAndAbandoned) {
  Fixture f;
  auto result = f.race({kSilent, f.live()});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->peer_addr, f.live());
  EXPECT_EQ(result->dns_ms, 1.5);
  EXPECT_GE(result->connect_ms, 40.0);
  f.wait_abandoned(1);
  EXPECT_EQ(testing::socket_option(result->stream, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(RaceTest, LateAddressesLeadAndAlternateWithTheWaitingOnes) {
  Fixture f;
  // The late list is ready at once; it joins after the first attempt started.
  auto late = []() -> LateSource { co_return Endpoints{ep("192.0.2.1", 3), ep("192.0.2.1", 4)}; }();
  f.env.timings.stagger = 100ms;
  f.env.timings.connect_timeout = 700ms;
  auto result = f.race({ep("192.0.2.1", 2), ep("192.0.2.1", 5), ep("192.0.2.1", 6)}, std::move(late));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 504);
  std::vector<uint16_t> order;
  for (const auto& s : f.connector.starts()) order.push_back(s.endpoint.port());
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order, (std::vector<uint16_t>{2, 3, 5, 4, 6}));
}

TEST(RaceTest, WaitsForAPendingLateFamilyAfterEveryAttemptFailed) {
  Fixture f;
  auto late = [](tcp::endpoint live) -> LateSource {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return Endpoints{live};
  }(f.live());
  auto joined = f.race({kRefuses}, std::move(late));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->peer_addr, f.live());

  auto nothing = []() -> LateSource { co_return Endpoints{}; }();
  auto failed = f.race({kRefuses}, std::move(nothing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 502);
}

TEST(RaceTest, ConnectDeadlineAbandonsEveryAttempt) {
  Fixture f;
  f.env.timings.connect_timeout = 150ms;
  auto result = f.race({kSilent, kSilent});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 504);
  EXPECT_EQ(result.error().message, "Connect timed out after 150ms");
  EXPECT_EQ(result.error().dns_ms, 1.5);
  f.wait_abandoned(2);
}

TEST(ResolveAndConnectTest, ConnectsThroughTheOsLookupAndReportsItsFailures) {
  Fixture f;
  base::ThreadBlockingPool pool(2);
  std::atomic<bool> hang{false};
  os_lookup::OsLookup os(
      pool, [&hang](const std::string& host, os_lookup::Family family) -> os_lookup::LookupResult {
        if (host == "slow.test") {
          while (!hang) std::this_thread::yield();
        }
        if (host == "origin.test" && family == os_lookup::Family::Ipv4)
          return os_lookup::Endpoints{ep("127.0.0.1", 0)};
        return std::unexpected(
            os_lookup::LookupError{os_lookup::LookupError::Kind::System, -2, "Name or service not known"});
      });
  f.env.os_lookup = &os;
  f.env.connector = &tcp_connector();
  auto connected = f.runtime.run(resolve_and_connect(f.env, "origin.test", f.origin.port()));
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->peer_addr, f.live());
  EXPECT_GE(connected->dns_ms, 0.0);

  auto unknown = f.runtime.run(resolve_and_connect(f.env, "unknown.test", 443));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 502);
  EXPECT_EQ(unknown.error().message, "DNS resolution failed: Name or service not known");
  EXPECT_FALSE(unknown.error().dns_ms);

  f.env.timings.dns_timeout = 100ms;
  auto slow = f.runtime.run(resolve_and_connect(f.env, "slow.test", 443));
  hang = true;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().status, 504);
  EXPECT_EQ(slow.error().message, "DNS resolution timed out after 100ms");
  ASSERT_TRUE(slow.error().dns_ms);
  EXPECT_GE(*slow.error().dns_ms, 100.0);
}

TEST(ResolveAndConnectTest, AnAddressWrittenOutIsConnectedWithoutALookup) {
  Fixture f;
  base::ThreadBlockingPool pool(2);
  std::atomic<int> queries{0};
  os_lookup::OsLookup os(pool, [&queries](const std::string&, os_lookup::Family) -> os_lookup::LookupResult {
    ++queries;
    return std::unexpected(os_lookup::LookupError{os_lookup::LookupError::Kind::Other, 0, "asked"});
  });
  f.env.os_lookup = &os;
  f.env.connector = &tcp_connector();
  for (const std::string host : {"127.0.0.1", "[127.0.0.1]"}) {
    auto connected = f.runtime.run(resolve_and_connect(f.env, host, f.origin.port()));
    ASSERT_TRUE(connected) << host;
    EXPECT_EQ(connected->peer_addr, f.live()) << host;
  }
  EXPECT_EQ(queries.load(), 0);
  EXPECT_EQ(os_lookup::literal_address("::1"), asio::ip::make_address("::1"));
  EXPECT_FALSE(os_lookup::literal_address("fe80::1%eth0"));
  EXPECT_FALSE(os_lookup::literal_address("localhost"));
}

TEST(TuneTest, SetsNoDelayAndKeepAlive) {
  Fixture f;
  auto result = f.runtime.run(tcp_connector().connect(f.live()));
  ASSERT_TRUE(result);
  tune_upstream_socket(*result, f.live());
  auto get = [&](int level, int name) { return testing::socket_option(*result, level, name); };
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 4);
}

}  // namespace
}  // namespace corvane::network::connect
