// Dialling through a parent proxy: the exact CONNECT head and what follows its reply, SOCKS5 with
// and without a password, refusals named by stage, and hosts that bypass the parent.
#include "network/dialer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_parents.h"
#include "test_support.h"

namespace corvane::network::dialer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using config::ParentProxy;
using config::ParentProxyKind;
using corvane::testing::bytes_of;
using corvane::testing::HttpParent;
using corvane::testing::Socks5Parent;
using testing::Recorded;
using testing::Runtime;
using testing::ScriptedServer;
using namespace std::chrono_literals;

struct Fixture {
  Runtime runtime{testing::kRuntimeThreads};
  base::ThreadBlockingPool pool{2};

  // Handshakes get 2 s (a byte-at-a-time read of 8 KiB under a sanitizer needs it); tests of a
  // silent parent shorten it.
  std::chrono::milliseconds handshake_limit{2000};

  Dialer dialer(ParentProxyKind kind, uint16_t port, std::optional<std::string> user = {},
                std::optional<std::string> password = {}) {
    config::NetworkConfig config;
    config.parent_proxy = ParentProxy{kind, "127.0.0.1", port, std::move(user), std::move(password)};
    resolver::ResolverDeps deps;
    deps.executor = runtime.executor();
    deps.pool = &pool;
    return Dialer{config, resolver::DnsResolver::from_config(config, deps), DialTimings{2s, handshake_limit}};
  }

  std::expected<DialOutcome, DialError> dial(const Dialer& d, std::string host = "example.com",
                                             uint16_t port = 443) {
    return runtime.run(d.dial_via_parent(std::move(host), port));
  }

  // Writes `out` through the tunnel and reads `n` bytes back.
  std::string exchange(DialOutcome& outcome, std::string out, std::size_t n) {
    return runtime.run([](tcp::socket& s, std::string out, std::size_t n) -> asio::awaitable<std::string> {
      co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
      std::string in(n, '\0');
      co_await asio::async_read(s, asio::buffer(in), asio::use_awaitable);
      co_return in;
    }(outcome.stream, std::move(out), n));
  }
};

TEST(HttpConnectTest, SendsExactlyTheConnectHead) {
  struct Case {
    std::string host;
    std::optional<std::string> user, password;
    std::string expected;
  } cases[] = {
      {"example.com",
       {},
       {},
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nConnection: keep-alive\r\n\r\n"},
      {"example.com", "alice", "s3cret:x",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nConnection: keep-alive\r\n"
       "Proxy-Authorization: Basic YWxpY2U6czNjcmV0Ong=\r\n\r\n"},
      {"2001:db8::1",
       {},
       {},
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    HttpParent parent("HTTP/1.1 200 Connection established\r\n\r\n", testing::echo_tunnel());
    auto outcome = f.dial(f.dialer(ParentProxyKind::Http, parent.server.port(), c.user, c.password), c.host);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(parent.request.bytes(), c.expected);
    EXPECT_EQ(outcome->peer_addr.port(), parent.server.port());
    EXPECT_EQ(outcome->dns_ms, 0.0);
  }
}

TEST(HttpConnectTest, BytesAfterTheReplyHeadBelongToTheCaller) {
  Fixture f;
  HttpParent parent("HTTP/1.0 200 OK\r\nVia: test\r\n\r\nhello", testing::echo_tunnel());
  auto outcome = f.dial(f.dialer(ParentProxyKind::Http, parent.server.port()));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(f.exchange(*outcome, "ping", 9), "helloping");
}

TEST(HttpConnectTest, RefusedOrMalformedRepliesNameTheStage) {
  struct Case {
    std::string reply;
    std::string display;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "parent proxy CONNECT failed: parent proxy returned status 407: HTTP/1.1 407 Proxy Authentication "
       "Required"},
      {"HTTP/1.1 2OO OK\r\n\r\n",
       "parent proxy CONNECT failed: malformed CONNECT status line: \"HTTP/1.1 2OO OK\""},
      {"HTTP/1.1\r\n\r\n", "parent proxy CONNECT failed: malformed CONNECT status line: \"HTTP/1.1\""},
      {"HTTP/1.1 99999 Big\r\n\r\n",
       "parent proxy CONNECT failed: malformed CONNECT status line: \"HTTP/1.1 99999 Big\""},
      {"HTTP/1.1 200 OK\n\n",
       "parent proxy CONNECT failed: parent closed connection before CONNECT response"},
      {std::string(9000, 'x'), "parent proxy CONNECT failed: CONNECT response exceeded 8192 bytes"},
  };
  for (const auto& c : cases) {
    Fixture f;
    HttpParent parent(c.reply);
    auto outcome = f.dial(f.dialer(ParentProxyKind::Http, parent.server.port()));
    ASSERT_FALSE(outcome) << c.reply;
    EXPECT_EQ(outcome.error().display(), c.display);
    EXPECT_EQ(outcome.error().kind, DialError::Kind::ParentConnect);
  }
}

TEST(HttpConnectTest, SilentParentTimesOutInTheHandshake) {
  Fixture f;
  ScriptedServer parent([](tcp::socket& s) { testing::wait_for_close(s); });
  f.handshake_limit = 200ms;
  auto outcome = f.dial(f.dialer(ParentProxyKind::Http, parent.port()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DialError::Kind::Timeout);
  EXPECT_EQ(outcome.error().display(), "dial timed out: parent proxy CONNECT handshake");
}

TEST(ParentDialTest, UnreachableParentIsATcpFailure) {
  Fixture f;
  const uint16_t port = testing::closed_port();
  auto outcome = f.dial(f.dialer(ParentProxyKind::Http, port));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DialError::Kind::Tcp);
  EXPECT_EQ(outcome.error().display(),
            fmt::format("tcp connect failed: parent 127.0.0.1:{}: {}", port,
                        boost::system::error_code(asio::error::connection_refused).message()));
}

TEST(ParentDialTest, HalfSetCredentialsCloseTheOpenedConnection) {
  for (auto kind : {ParentProxyKind::Http, ParentProxyKind::Socks5}) {
    Fixture f;
    Recorded seen;
    ScriptedServer parent([&seen](tcp::socket& s) {
      testing::wait_for_close(s);
      seen.append("closed");
    });
    auto outcome = f.dial(f.dialer(kind, parent.port(), "alice", std::nullopt));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind,
              kind == ParentProxyKind::Http ? DialError::Kind::ParentConnect : DialError::Kind::ParentSocks5);
    EXPECT_TRUE(outcome.error().text == "parent proxy username and password must both be set");
    (void)corvane::testing::eventually([&] { return !seen.bytes().empty(); });
    EXPECT_EQ(parent.accepted(), 1);
    EXPECT_EQ(seen.bytes(), "closed");
  }
}

TEST(ParentDialTest, BuiltinBranchTriesTheParentsAddressesInTurn) {
  Fixture f;
  HttpParent parent("HTTP/1.1 200 OK\r\n\r\n", testing::echo_tunnel());
  config::NetworkConfig config;
  config.use_builtin_resolver = true;
  config.parent_proxy = ParentProxy{ParentProxyKind::Http, "parent.test", parent.server.port(), {}, {}};
  resolver::ResolverDeps deps;
  deps.executor = f.runtime.executor();
  deps.pool = &f.pool;
  deps.builtin_servers = "not a server list";  // no built-in instance: the system route, scripted here
  deps.os_query = [](const std::string&, uint16_t) -> resolver::ResolveResult {
    return resolver::IpAddrs{asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")};
  };
  Dialer dialer{config, resolver::DnsResolver::from_config(config, deps), DialTimings{2s, 2s}};
  auto outcome = f.dial(dialer);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->peer_addr, tcp::endpoint(asio::ip::make_address("127.0.0.1"), parent.server.port()));

  deps.os_query = [](const std::string& host, uint16_t port) -> resolver::ResolveResult {
    return std::unexpected(Error{fmt::format("lookup_host({}:{}) failed", host, port), "not known"});
  };
  Dialer unresolvable{config, resolver::DnsResolver::from_config(config, deps), DialTimings{2s, 2s}};
  auto failed = f.dial(unresolvable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DialError::Kind::Dns);
  EXPECT_EQ(failed.error().display(),
            fmt::format("dns resolution failed: parent parent.test: lookup_host(parent.test:{}) failed",
                        parent.server.port()));
}

TEST(Socks5Test, NegotiatesWithTheUnresolvedOriginName) {
  Fixture f;
  Socks5Parent parent;
  auto outcome = f.dial(f.dialer(ParentProxyKind::Socks5, parent.server.port()), "example.com", 443);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(f.exchange(*outcome, "ping", 4), "ping");
  EXPECT_EQ(parent.bytes.bytes(), bytes_of({5, 1, 0, 5, 1, 0, 3, 11}) + "example.com" + bytes_of({1, 0xBB}));
}

TEST(Socks5Test, AuthenticatesWithUsernameAndPassword) {
  Fixture f;
  Socks5Parent parent;
  auto outcome = f.dial(f.dialer(ParentProxyKind::Socks5, parent.server.port(), "bob", "pw"), "10.1.2.3", 80);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(parent.bytes.bytes(), bytes_of({5, 1, 2, 1, 3}) + "bob" + bytes_of({2}) + "pw" +
                                      bytes_of({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}));
}

TEST(Socks5Test, RefusalsComeBackAsSocks5Failures) {
  {
    Fixture f;
    Socks5Parent parent(5);
    auto outcome = f.dial(f.dialer(ParentProxyKind::Socks5, parent.server.port()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "parent proxy SOCKS5 failed: connection refused");
  }
  {
    Fixture f;
    Socks5Parent parent(0, false);
    auto outcome = f.dial(f.dialer(ParentProxyKind::Socks5, parent.server.port(), "bob", "wrong"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "parent proxy SOCKS5 failed: password authentication failed");
  }
  {
    Fixture f;
    ScriptedServer silent([](tcp::socket& s) { testing::wait_for_close(s); });
    f.handshake_limit = 200ms;
    auto outcome = f.dial(f.dialer(ParentProxyKind::Socks5, silent.port()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "dial timed out: parent proxy SOCKS5 handshake");
  }
}

TEST(ParentForTest, BypassedHostsGetNoParent) {
  Fixture f;
  auto d = f.dialer(ParentProxyKind::Http, 3128);
  EXPECT_EQ(d.parent_for("localhost"), nullptr);
  ASSERT_NE(d.parent_for("example.com"), nullptr);
  EXPECT_EQ(d.parent_for("example.com")->port, 3128);
  // The host is judged as given: the bare loopback literal is exempt, its bracketed form is not.
  EXPECT_EQ(d.parent_for("127.0.0.1"), nullptr);
  EXPECT_EQ(d.parent_for("::1"), nullptr);
  EXPECT_NE(d.parent_for("[::1]"), nullptr);
  EXPECT_NE(d.parent_for("2001:db8::1"), nullptr);
  EXPECT_EQ(parent_credentials("", "").value()->username, "");
  EXPECT_FALSE(parent_credentials({}, {}).value());
  EXPECT_FALSE(parent_credentials({}, "pw"));
}

}  // namespace
}  // namespace corvane::network::dialer
