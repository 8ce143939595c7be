// Upstream connections through a parent proxy, end to end: the real proxy on 127.0.0.1 with network
// settings that name an HTTP CONNECT or SOCKS5 parent of our own, which records the handshake bytes
// and relays to our origins; curl and raw sockets play the user's client.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <thread>

#include "base/logging.h"
#include "certs/test_ca_support.h"
#include "certs/tls_client.h"
#include "network/config.h"
#include "proxy/origin_support.h"
#include "proxy/running_proxy.h"
#include "proxy/server/proxy_services.h"
#include "proxy/test_ca_upstream.h"
#include "proxy/upstream/connect.h"
#include "state/hosts/ssl_hosts.h"
#include "state/traffic/traffic_store.h"
#include "support/fake_parents.h"
#include "support/log_capture.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using corvane::testing::bytes_of;
using corvane::testing::HttpParent;
using corvane::testing::loopback_tunnel;
using corvane::testing::Socks5Parent;
using corvane::testing::TestOrigin;
using network::config::ParentProxyKind;

constexpr const char* kGranted = "HTTP/1.1 200 Connection established\r\n\r\n";

std::string connect_head(std::string_view authority, std::string_view auth_line = "") {
  return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nConnection: keep-alive\r\n{1}\r\n", authority,
                     auth_line);
}

std::string port_bytes(uint16_t port) {
  return bytes_of({port >> 8, port & 0xFF});
}

// The SOCKS5 connect request for a host name, as RFC 1928 writes it.
std::string socks5_name_request(std::string_view host, uint16_t port) {
  return bytes_of({5, 1, 0, 3, static_cast<int>(host.size())}) + std::string(host) + port_bytes(port);
}

// An HTTPS sender for origin.test, as the interception path acquires one.
asio::awaitable<std::optional<upstream::AcquireResult>> acquire(
    std::shared_ptr<upstream::UpstreamServices> services, uint16_t port) {
  auto acquired =
      co_await upstream::acquire_upstream(*services, "origin.test", port, pool::PoolScheme::Https, false);
  co_return std::move(acquired);
}

class ParentProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_file_ = (proxy_.data_dir() / "ca.pem").string();
    std::ofstream(ca_file_) << ca_.pem();
  }

  void use_parent(ParentProxyKind kind, uint16_t port, std::optional<std::string> user = {},
                  std::optional<std::string> password = {}) {
    network::config::NetworkConfig config;
    config.parent_proxy =
        network::config::ParentProxy{kind, "127.0.0.1", port, std::move(user), std::move(password)};
    ASSERT_TRUE(config.validate());
    proxy_.state().set_network_config(std::move(config));
  }

  std::string plain_url(std::string_view host, std::string_view path = "/") const {
    return fmt::format("http://{}:{}{}", host, origin_.port(), path);
  }
  std::string curl_tls(std::string_view path) {
    return proxy_.curl(
        fmt::format("--cacert {} https://origin.test:{}{}", ca_file_, tls_origin_.port(), path));
  }
  std::string plain_answer(std::string_view host, std::string_view path = "/") const {
    return fmt::format("h1 GET {} host={}:{}", path, host, origin_.port());
  }

  // How many recorded exchanges name `parent_port` on 127.0.0.1 as their remote address.
  int recorded_through(uint16_t parent_port) {
    const std::string address = fmt::format("127.0.0.1:{}", parent_port);
    int count = 0;
    proxy_.state().traffic().for_each_request([&](const models::RequestDetails& d) {
      if (d.meta.remote_address == address) ++count;
    });
    return count;
  }

  // A CONNECT for `authority` through the proxy, then one request to the plain origin inside the
  // tunnel; what came back after the proxy's answer to the CONNECT, or that answer when it refused.
  std::string tunnel_request(std::string_view authority) {
    auto socket = proxy_.connect();
    asio::write(socket, asio::buffer(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority)));
    std::string buffer;
    boost::system::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
    if (!buffer.starts_with("HTTP/1.1 200 ")) {
      // A refused CONNECT leaves the client connection open: the answer ends with its body.
      const auto head_end = buffer.find("\r\n\r\n") + 4;
      const auto length_at = buffer.find("content-length: ");
      if (length_at == std::string::npos || length_at > head_end) return buffer;
      const std::size_t length = std::stoul(buffer.substr(length_at + 16));
      if (buffer.size() < head_end + length)
        asio::read(socket, asio::dynamic_buffer(buffer),
                   asio::transfer_exactly(head_end + length - buffer.size()), ec);
      return buffer;
    }
    buffer.erase(0, buffer.find("\r\n\r\n") + 4);
    asio::write(socket,
                asio::buffer(std::string("GET /in HTTP/1.1\r\nHost: inner\r\nConnection: close\r\n\r\n")));
    return buffer + test::read_to_end(socket).first;
  }

  // The proxy's own plain-text 502, for a plain request and for a CONNECT alike.
  void expect_refused_with(std::string_view text) {
    const std::string get = proxy_.raw(fmt::format(
        "GET {} HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n", plain_url("origin.test")));
    const std::string connect = tunnel_request("origin.test:443");
    for (const auto& answer : {get, connect}) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
      EXPECT_NE(answer.find("content-type: text/plain\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(answer.ends_with(fmt::format("\r\n\r\n{}", text))) << answer;
    }
  }

  corvane::testing::TestCa ca_;
  corvane::testing::IssuedCert cert_ = ca_.issue({"origin.test", "DNS:origin.test"});
  TestOrigin origin_{TestOrigin::Mode::Plain};
  TestOrigin tls_origin_{TestOrigin::Mode::TlsHttp1, &cert_};
  test::RunningProxy proxy_;
  std::string ca_file_;
};

TEST_F(ParentProxyTest, HttpParentCarriesPlainRequestsAndTlsTunnels) {
  struct Case {
    std::optional<std::string> user, password;
    std::string auth_line;
  } cases[] = {
      {{}, {}, ""},
      {"alice", "s3cret:x", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0Ong=\r\n"},
  };
  for (const auto& c : cases) {
    HttpParent parent(kGranted, loopback_tunnel());
    use_parent(ParentProxyKind::Http, parent.server.port(), c.user, c.password);

    const auto plain = proxy_.curl(plain_url("origin.test", "/hello?x=1"));
    EXPECT_TRUE(plain.starts_with(plain_answer("origin.test", "/hello?x=1"))) << plain;
    const auto tls = curl_tls("/secure");
    EXPECT_TRUE(tls.starts_with(fmt::format("h1 GET /secure host=origin.test:{}", tls_origin_.port())))
        << tls;

    // A plain request goes through a tunnel as well; nothing but the CONNECT head reaches the parent
    // before the tunnel is granted.
    EXPECT_EQ(parent.request.bytes(),
              connect_head(fmt::format("origin.test:{}", origin_.port()), c.auth_line) +
                  connect_head(fmt::format("origin.test:{}", tls_origin_.port()), c.auth_line));
    // The loopback origin is always dialled directly.
    EXPECT_TRUE(proxy_.curl(plain_url("127.0.0.1")).starts_with(plain_answer("127.0.0.1")));
    EXPECT_EQ(parent.server.accepted(), 2);
    EXPECT_EQ(recorded_through(parent.server.port()), 2) << "the exchanges' remote address is the parent";
  }
}

TEST_F(ParentProxyTest, Socks5ParentGetsTheUnresolvedNameWithOrWithoutAuthentication) {
  struct Case {
    std::optional<std::string> user, password;
    std::string before_request;  // greeting, and the user/password exchange when credentials are set
  } cases[] = {
      {{}, {}, bytes_of({5, 1, 0})},
      {"alice", "s3cret", bytes_of({5, 1, 2, 1, 5}) + "alice" + bytes_of({6}) + "s3cret"},
  };
  for (const auto& c : cases) {
    Socks5Parent parent(0, true, loopback_tunnel());
    use_parent(ParentProxyKind::Socks5, parent.server.port(), c.user, c.password);

    const auto plain = proxy_.curl(plain_url("origin.test", "/s"));
    EXPECT_TRUE(plain.starts_with(plain_answer("origin.test", "/s"))) << plain;
    const auto tls = curl_tls("/t");
    EXPECT_TRUE(tls.starts_with(fmt::format("h1 GET /t host=origin.test:{}", tls_origin_.port()))) << tls;
    EXPECT_EQ(parent.bytes.bytes(), c.before_request + socks5_name_request("origin.test", origin_.port()) +
                                        c.before_request +
                                        socks5_name_request("origin.test", tls_origin_.port()));
  }
}

TEST_F(ParentProxyTest, IpLiteralsReachTheParentInTheirAddressForms) {
  const uint16_t port = origin_.port();
  struct Case {
    std::string host;           // as the client writes it in a URL
    std::string socks5_target;  // address type, address and port of the SOCKS5 request
  } cases[] = {
      {"10.1.2.3", bytes_of({1, 10, 1, 2, 3}) + port_bytes(port)},
      {"[2001:db8::1]",
       bytes_of({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port_bytes(port)},
  };
  for (const auto& c : cases) {
    const std::string authority = fmt::format("{}:{}", c.host, port);
    {
      HttpParent parent(kGranted, loopback_tunnel());
      use_parent(ParentProxyKind::Http, parent.server.port());
      const auto plain = proxy_.curl(plain_url(c.host));
      EXPECT_TRUE(plain.starts_with(plain_answer(c.host))) << plain;
      const auto tunnelled = tunnel_request(authority);
      EXPECT_TRUE(tunnelled.ends_with("h1 GET /in host=inner names=Host,Connection, body=0")) << tunnelled;
      EXPECT_EQ(parent.request.bytes(), connect_head(authority) + connect_head(authority));
    }
    {
      Socks5Parent parent(0, true, loopback_tunnel());
      use_parent(ParentProxyKind::Socks5, parent.server.port());
      const auto plain = proxy_.curl(plain_url(c.host));
      EXPECT_TRUE(plain.starts_with(plain_answer(c.host))) << plain;
      EXPECT_TRUE(tunnel_request(authority).ends_with("body=0"));
      const std::string once = bytes_of({5, 1, 0, 5, 1, 0}) + c.socks5_target;
      EXPECT_EQ(parent.bytes.bytes(), once + once);
    }
  }
}

// The no-proxy test judges the host as the client names it: an IPv6 literal in brackets, "[::1]",
// which is an address like any other and goes to the parent, brackets and all, whether a tunnel,
// a plain request or an intercepted tunnel's own connections ask for it.
TEST_F(ParentProxyTest, ATunnelAndAPlainRequestToBracketedIpv6LoopbackBothGoThroughTheParent) {
  HttpParent parent(kGranted, loopback_tunnel());
  use_parent(ParentProxyKind::Http, parent.server.port());
  // The span is the connect module's, made only while that logger logs debug lines.
  corvane::testing::LogCapture connect_log(base::named_logger("corvane_core::proxy::connect"),
                                           spdlog::level::debug);
  corvane::testing::LogCapture dialer_log(base::named_logger("corvane_core::network::dialer"),
                                          spdlog::level::debug);
  const std::string authority = fmt::format("[::1]:{}", origin_.port());
  const auto tunnelled = tunnel_request(authority);
  EXPECT_TRUE(tunnelled.ends_with("h1 GET /in host=inner names=Host,Connection, body=0")) << tunnelled;
  EXPECT_EQ(parent.request.bytes(), connect_head(authority));
  EXPECT_EQ(recorded_through(parent.server.port()), 1);
  // The grant is logged inside the dial's span.
  const std::string at = fmt::format("host=[::1] port={}", origin_.port());
  EXPECT_EQ(dialer_log.at(spdlog::level::debug),
            std::vector<std::string>{"proxy.connect.via_state{" + at +
                                     "}: CONNECT tunnel established via parent " + at + " status=200"});

  // The parent's tunnels lead to 127.0.0.1, where the plain origin answers.
  const auto plain = proxy_.curl(plain_url("[::1]"));
  EXPECT_TRUE(plain.starts_with(plain_answer("[::1]"))) << plain;
  EXPECT_EQ(parent.request.bytes(), connect_head(authority) + connect_head(authority));
  EXPECT_EQ(recorded_through(parent.server.port()), 2);
}

// An intercepted tunnel to [::1] opens its own connections in the background: the pre-warm and the
// origin's trust check. They take the tunnel's road, through the parent; none goes to ::1 itself.
TEST_F(ParentProxyTest, AnInterceptedTunnelsOwnConnectionsToBracketedIpv6LoopbackGoThroughTheParent) {
  test::RunningProxy intercepting({}, [this](const std::shared_ptr<const ProxyServices>& services) {
    return testing::engine_interception(services, ca_.pem());
  });
  models::SslHost entry;
  entry.id = "v6";
  entry.host = "[::1]";
  entry.enabled = true;
  ASSERT_TRUE(intercepting.state().ssl_hosts().add(entry));
  HttpParent parent(kGranted, loopback_tunnel());
  network::config::NetworkConfig config;
  config.parent_proxy =
      network::config::ParentProxy{ParentProxyKind::Http, "127.0.0.1", parent.server.port(), {}, {}};
  intercepting.state().set_network_config(std::move(config));

  asio::io_context direct_io;
  tcp::acceptor direct(direct_io, tcp::endpoint(asio::ip::make_address("::1"), 0));
  direct.non_blocking(true);
  const std::string authority = fmt::format("[::1]:{}", direct.local_endpoint().port());
  auto socket = intercepting.connect();
  asio::write(socket, asio::buffer(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority)));
  std::string answer;
  asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  int direct_dials = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (parent.server.accepted() < 2 && std::chrono::steady_clock::now() < bound) {
    boost::system::error_code not_yet;
    tcp::socket dialled(direct_io);
    direct.accept(dialled, not_yet);
    if (!not_yet) ++direct_dials;
    std::this_thread::yield();
  }
  EXPECT_EQ(direct_dials, 0);
  EXPECT_EQ(parent.server.accepted(), 2);
  EXPECT_TRUE(parent.request.bytes().starts_with(connect_head(authority))) << parent.request.bytes();
}

TEST_F(ParentProxyTest, RefusingParentsGiveTheClientA502NamingTheStage) {
  const struct {
    std::string reply;
    std::string status_line;
  } http_refusals[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
       "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\nupstream down", "HTTP/1.1 502 Bad Gateway"},
  };
  for (const auto& r : http_refusals) {
    HttpParent parent(r.reply);
    use_parent(ParentProxyKind::Http, parent.server.port());
    const int code = r.status_line[9] == '4' ? 407 : 502;
    expect_refused_with(fmt::format(
        "Parent proxy dial failed: parent proxy CONNECT failed: parent proxy returned status {}: {}", code,
        r.status_line));
  }

  const struct {
    uint8_t code;
    std::string text;
  } socks5_refusals[] = {{5, "connection refused"}, {2, "connection not allowed by ruleset"}};
  for (const auto& r : socks5_refusals) {
    Socks5Parent parent(r.code);
    use_parent(ParentProxyKind::Socks5, parent.server.port());
    expect_refused_with("Parent proxy dial failed: parent proxy SOCKS5 failed: " + r.text);
  }
  {
    Socks5Parent parent(0, false);
    use_parent(ParentProxyKind::Socks5, parent.server.port(), "alice", "wrong");
    expect_refused_with(
        "Parent proxy dial failed: parent proxy SOCKS5 failed: password authentication failed");
  }
  {
    const uint16_t port = corvane::testing::closed_port();
    use_parent(ParentProxyKind::Http, port);
    expect_refused_with(fmt::format("Parent proxy dial failed: tcp connect failed: parent 127.0.0.1:{}: {}",
                                    port,
                                    boost::system::error_code(asio::error::connection_refused).message()));
  }
}

TEST_F(ParentProxyTest, ASettingsChangeMovesNewConnectionsToTheNewParent) {
  HttpParent first(kGranted, loopback_tunnel());
  Socks5Parent second(0, true, loopback_tunnel());
  use_parent(ParentProxyKind::Http, first.server.port());
  const uint64_t generation = proxy_.state().network_generation();

  for (const char* path : {"/a", "/b"})
    EXPECT_TRUE(proxy_.curl(plain_url("origin.test", path)).starts_with(plain_answer("origin.test", path)));
  EXPECT_EQ(first.server.accepted(), 1) << "the second request reuses the pooled upstream connection";
  EXPECT_EQ(origin_.accepts(), 1);

  use_parent(ParentProxyKind::Socks5, second.server.port());
  EXPECT_EQ(proxy_.state().network_generation(), generation + 1);
  // The idle connection through the old parent is closed with the pool, so the origin sees it end.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (origin_.closes() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_EQ(origin_.closes(), 1);
  EXPECT_TRUE(proxy_.curl(plain_url("origin.test", "/c")).starts_with(plain_answer("origin.test", "/c")));
  EXPECT_TRUE(curl_tls("/d").starts_with("h1 GET /d"));
  EXPECT_EQ(first.server.accepted(), 1) << "nothing of the old settings is used again";
  EXPECT_EQ(second.server.accepted(), 2);
  EXPECT_EQ(origin_.accepts(), 2);
}

TEST_F(ParentProxyTest, FreshTlsUpstreamConnectionsGoThroughTheParentWithHttp2) {
  // The path intercepted HTTPS takes: the proxy's own TLS to the origin, inside the parent's tunnel.
  TestOrigin h2_origin(TestOrigin::Mode::TlsHttp2, &cert_);
  Socks5Parent parent(0, true, loopback_tunnel());
  use_parent(ParentProxyKind::Socks5, parent.server.port(), "alice", "s3cret");
  auto services = make_proxy_services(proxy_.shared_state(), process_os_lookup());
  services->upstream->connector =
      certs::build_tls_connector(certs::mitm_server_alpn_protocols(), certs::TrustSource::pem(ca_.pem()));

  test::Runtime runtime;
  // A new session is pooled at once: it goes before the runtime it runs on.
  struct ClearPool {
    pool::ConnectionPool& pool;
    ~ClearPool() { pool.clear(); }
  } clear_pool{*services->upstream->pool};
  auto acquired = runtime.run(acquire(services->upstream, h2_origin.port()));
  ASSERT_TRUE(acquired && *acquired) << (*acquired).error().status;
  EXPECT_TRUE((*acquired)->sender.is_http2());
  EXPECT_FALSE((*acquired)->reused);
  EXPECT_EQ((*acquired)->peer_addr.port(), parent.server.port()) << "the remote address is the parent's";
  EXPECT_EQ((*acquired)->key.network_generation, proxy_.state().network_generation());
  const auto verdict = services->upstream->trust->entry("origin.test", h2_origin.port())
                           ->fresh_verdict((*acquired)->key.network_generation);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->kind, state::TrustVerdict::Kind::Trusted);
  EXPECT_EQ(parent.bytes.bytes(), bytes_of({5, 1, 2, 1, 5}) + "alice" + bytes_of({6}) + "s3cret" +
                                      socks5_name_request("origin.test", h2_origin.port()));
}

}  // namespace
}  // namespace corvane::proxy
