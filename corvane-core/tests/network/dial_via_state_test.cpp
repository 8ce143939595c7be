// The dial of every upstream connection: which route the settings pick, and what each route's
// failures look like to the client.
#include <gtest/gtest.h>

#include "network/connect.h"
#include "support/fake_parents.h"
#include "test_support.h"

namespace corvane::network::connect {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using config::ParentProxy;
using config::ParentProxyKind;
using testing::FakeDns;
using testing::Runtime;
using testing::ScriptedServer;
using namespace std::chrono_literals;

class FixedSource final : public DialerSource {
 public:
  explicit FixedSource(std::shared_ptr<const dialer::Dialer> d) : dialer_(std::move(d)) {}
  std::shared_ptr<const dialer::Dialer> dialer() const override { return dialer_; }

 private:
  std::shared_ptr<const dialer::Dialer> dialer_;
};

// An origin that answers "pong" to anything; an HTTP parent that tunnels by playing that origin.
void pong(tcp::socket& s) {
  char buf[64];
  boost::system::error_code ec;
  if (s.read_some(asio::buffer(buf), ec) > 0) testing::write_all(s, "pong");
  testing::wait_for_close(s);
}

struct DialFixture {
  Runtime runtime{testing::kRuntimeThreads};
  base::ThreadBlockingPool pool{2};
  os_lookup::OsLookup os{pool};
  ConnectEnv env{&os, &tcp_connector(), ConnectTimings{2s, 2s, 250ms}};
  ScriptedServer origin{pong};
  corvane::testing::HttpParent http_parent{
      "HTTP/1.1 200 Connection established\r\n\r\n",
      [](tcp::socket& s, uint16_t, const std::atomic<bool>&) { pong(s); }};

  ConnectResult dial(config::NetworkConfig config, std::string host, uint16_t port,
                     std::optional<std::string> dns_servers = std::nullopt) {
    resolver::ResolverDeps deps;
    deps.executor = runtime.executor();
    deps.pool = &pool;
    deps.builtin_servers = std::move(dns_servers);
    auto d = std::make_shared<const dialer::Dialer>(dialer::Dialer{
        config, resolver::DnsResolver::from_config(config, deps), dialer::DialTimings{2s, 300ms}});
    FixedSource source(d);
    return runtime.run(resolve_and_connect_via_state(source, env, std::move(host), port));
  }
  std::string ping(DialOutcome& outcome) {
    return runtime.run([](tcp::socket& s) -> asio::awaitable<std::string> {
      co_await asio::async_write(s, asio::buffer("ping", 4), asio::use_awaitable);
      std::string in(4, '\0');
      co_await asio::async_read(s, asio::buffer(in), asio::use_awaitable);
      co_return in;
    }(outcome.stream));
  }
  config::NetworkConfig via_parent(uint16_t port, ParentProxyKind kind = ParentProxyKind::Http) {
    config::NetworkConfig config;
    config.parent_proxy = ParentProxy{kind, "127.0.0.1", port, {}, {}};
    return config;
  }
};

TEST(DialViaStateTest, WithoutParentOrBuiltinResolverTheSystemRouteConnects) {
  DialFixture f;
  auto result = f.dial({}, "localhost", f.origin.port());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->peer_addr.address().is_loopback());
  EXPECT_EQ(f.ping(*result), "pong");
}

TEST(DialViaStateTest, ParentProxyCarriesTheTunnelEndToEnd) {
  DialFixture f;
  auto result = f.dial(f.via_parent(f.http_parent.server.port()), "origin.example", 443);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->peer_addr.port(), f.http_parent.server.port());
  EXPECT_EQ(f.ping(*result), "pong");
  EXPECT_TRUE(f.http_parent.request.bytes().starts_with("CONNECT origin.example:443 HTTP/1.1\r\n"));
  EXPECT_EQ(testing::socket_option(result->stream, IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST(DialViaStateTest, ExemptHostsNeverReachTheParent) {
  DialFixture f;
  auto result = f.dial(f.via_parent(f.http_parent.server.port()), "localhost", f.origin.port());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(f.ping(*result), "pong");
  EXPECT_EQ(f.http_parent.server.accepted(), 0);
}

TEST(DialViaStateTest, ParentFailuresBecome502Or504WithoutDnsTime) {
  DialFixture f;
  const uint16_t closed = testing::closed_port();
  auto refused = f.dial(f.via_parent(closed), "origin.example", 443);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 502);
  EXPECT_TRUE(
      refused.error().message.starts_with("Parent proxy dial failed: tcp connect failed: parent 127.0.0.1:"))
      << refused.error().message;
  EXPECT_FALSE(refused.error().dns_ms);

  ScriptedServer silent([](tcp::socket& s) { testing::wait_for_close(s); });
  auto timed_out = f.dial(f.via_parent(silent.port()), "origin.example", 443);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().status, 504);
  EXPECT_EQ(timed_out.error().message,
            "Parent proxy dial failed: dial timed out: parent proxy CONNECT handshake");
  EXPECT_FALSE(timed_out.error().dns_ms);
}

TEST(DialViaStateTest, BuiltinResolverRouteResolvesThroughItsServers) {
  DialFixture f;
  FakeDns dns;
  dns.set("origin.test", {{"127.0.0.1"}, {}});
  config::NetworkConfig config;
  config.use_builtin_resolver = true;
  auto result = f.dial(config, "origin.test", f.origin.port(), dns.servers());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(f.ping(*result), "pong");
  EXPECT_GE(result->dns_ms, 0.0);

  auto missing = f.dial(config, "missing.test", 443, dns.servers());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 502);
  EXPECT_EQ(missing.error().message, "DNS resolution failed: built-in DNS lookup for missing.test failed");
  EXPECT_FALSE(missing.error().dns_ms);

  dns.set_silent(true);
  f.env.timings.dns_timeout = 200ms;
  auto silent = f.dial(config, "quiet.test", 443, dns.servers());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().status, 504);
  EXPECT_EQ(silent.error().message, "DNS resolution timed out after 200ms");
  ASSERT_TRUE(silent.error().dns_ms);
  EXPECT_GE(*silent.error().dns_ms, 200.0);
}

TEST(DialViaStateTest, BuiltinRouteTakesLiteralsAsTheOneAddress) {
  DialFixture f;
  config::NetworkConfig config;
  config.use_builtin_resolver = true;
  FakeDns dns;
  auto result = f.dial(config, "127.0.0.1", f.origin.port(), dns.servers());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(dns.queries(), 0);
}

}  // namespace
}  // namespace corvane::network::connect
