// What an origin receives through the proxy of a client's fields of one hop: the named ones stay
// behind on an ordinary request, any other reaches the origin, and an upgrade keeps them all. And
// how the names are spelled when they arrive, plain and intercepted.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>

#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "proxy/echo_origin.h"
#include "proxy/running_proxy.h"
#include "proxy/test_ca_upstream.h"

namespace corvane::proxy {
namespace {

class ForwardedFieldsTest : public ::testing::Test {
 protected:
  // The fields of the one request head the origin read.
  HeaderList received(const corvane::testing::EchoOrigin& origin) {
    const auto heads = origin.heads();
    EXPECT_EQ(heads.size(), 1u);
    return heads.empty() ? HeaderList{} : heads[0].headers;
  }

  test::RunningProxy proxy;
};

TEST_F(ForwardedFieldsTest, AnOrdinaryRequestLeavesOnlyTheNamedHopFieldsBehind) {
  corvane::testing::EchoOrigin origin({});
  const std::string answer = proxy.curl(
      fmt::format("-H 'Connection: keep-alive, X-Custom' -H 'Keep-Alive: timeout=5' -H 'X-Custom: a' "
                  "-H 'TE: trailers' -H 'Trailer: X-Sum' -H 'Proxy-Connection: keep-alive' "
                  "-H 'Proxy-Authenticate: Basic' -H 'Proxy-Foo: 1' -H 'X-Kept: 2' http://127.0.0.1:{}/f",
                  origin.port()));
  EXPECT_EQ(answer, "");
  const auto fields = received(origin);
  EXPECT_EQ(find_header(fields, "proxy-foo"), "1");
  EXPECT_EQ(find_header(fields, "x-kept"), "2");
  for (const char* gone :
       {"connection", "keep-alive", "x-custom", "te", "trailer", "proxy-connection", "proxy-authenticate"})
    EXPECT_FALSE(find_header(fields, gone)) << gone;
}

TEST_F(ForwardedFieldsTest, AnUpgradeReachesTheOriginWithItsConnectionTokensAndHopFields) {
  corvane::testing::EchoOrigin origin({.websocket = true});
  auto socket = proxy.connect();
  boost::asio::write(
      socket, boost::asio::buffer(fmt::format("GET http://127.0.0.1:{}/ws HTTP/1.1\r\nHost: x\r\n"
                                              "Connection: Upgrade, keep-alive, X-Custom\r\n"
                                              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                              "Keep-Alive: timeout=5\r\nTrailer: X-Sum\r\nX-Custom: a\r\n"
                                              "Proxy-Authorization: Basic eDp5\r\n\r\n",
                                              origin.port())));
  std::string head;
  boost::system::error_code ec;
  boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head << ec.message();
  const auto fields = received(origin);
  EXPECT_EQ(find_header(fields, "connection"), "Upgrade, keep-alive, X-Custom");
  EXPECT_EQ(find_header(fields, "upgrade"), "websocket");
  EXPECT_EQ(find_header(fields, "keep-alive"), "timeout=5");
  EXPECT_EQ(find_header(fields, "trailer"), "X-Sum");
  EXPECT_EQ(find_header(fields, "x-custom"), "a");
  EXPECT_FALSE(find_header(fields, "proxy-authorization"));
}

// The names of the one request head an origin read, in order.
std::vector<std::string> names_received(const corvane::testing::EchoOrigin& origin) {
  const auto heads = origin.heads();
  EXPECT_EQ(heads.size(), 1u);
  std::vector<std::string> names;
  if (!heads.empty())
    for (const auto& [name, value] : heads[0].headers) names.push_back(name);
  return names;
}

// curl's own names (User-Agent, Accept), one spelled oddly, one sent in lower case, and the framing
// the proxy adds for a body it streams. An HTTP/1.1 client that the proxy decrypts has its spelling
// kept; a plain-proxy client and an HTTP/2 one (whose names are lower case on the wire) get
// Title-Case, as every name the proxy adds does.
TEST(HeaderNameCaseThroughProxy, OriginsGetTheInterceptedClientsSpellingElseTitleCase) {
  corvane::testing::TestCa ca;
  const auto cert = ca.issue({});
  test::RunningProxy proxy(nullptr, [&](const std::shared_ptr<const ProxyServices>& services) {
    return testing::engine_interception(services, ca.pem());
  });
  ASSERT_TRUE(testing::intercept_host(proxy.state(), "localhost"));
  const auto proxy_ca = certs::manager::ca_cert_file(proxy.data_dir());
  const std::string fields =
      "-H 'X-Custom-header: 1' -H 'x-lower: 2' -H 'Transfer-Encoding: chunked' --data-binary hi";
  const std::vector<std::string> title = {"User-Agent",   "Accept", "X-Custom-Header",  "X-Lower",
                                          "Content-Type", "Host",   "Transfer-Encoding"};
  struct Case {
    const char* name;
    bool tls;
    const char* client_args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain", false, "", title},
      {"intercepted HTTP/1.1",
       true,
       "--http1.1",
       {"User-Agent", "Accept", "X-Custom-header", "x-lower", "Content-Type", "Host", "Transfer-Encoding"}},
      {"intercepted HTTP/2", true, "--http2", title},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::testing::EchoOrigin origin({.cert = c.tls ? &cert : nullptr});
    const std::string url = fmt::format("{}://{}:{}/names", c.tls ? "https" : "http",
                                        c.tls ? "localhost" : "127.0.0.1", origin.port());
    const std::string answer =
        proxy.curl(fmt::format("{} --cacert '{}' {} {}", c.client_args, proxy_ca.string(), fields, url));
    EXPECT_EQ(answer, "hi");
    EXPECT_EQ(names_received(origin), c.expected);
  }
}

}  // namespace
}  // namespace corvane::proxy
