// Header lists inside an intercepted tunnel: clients of ours through the real proxy's CONNECT on
// 127.0.0.1, over real TLS with the run's CA, to TLS origins of ours. An HTTP/2 list is taken up to
// the size the proxy advertises (SETTINGS_MAX_HEADER_LIST_SIZE); an HTTP/1.1 client reads the
// answer's names as the origin spelled them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "models/conditioning_rules.h"
#include "proxy/echo_origin.h"
#include "proxy/mitm/test_clients.h"
#include "proxy/running_proxy.h"
#include "proxy/test_ca_upstream.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"
#include "state/traffic/traffic_store.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/tool_switches.h"

namespace corvane::proxy::mitm {
namespace {

using corvane::testing::H2Client;
using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The size of a header list as RFC 9113 counts it, with the four pseudo-fields H2Client adds.
std::size_t list_bytes(const std::string& path, const Fields& fields) {
  std::size_t total = 0;
  const Fields pseudo = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  for (const auto& list : {pseudo, fields})
    for (const auto& [name, value] : list) total += name.size() + value.size() + 32;
  return total;
}

// "fill" fields (which the origin does not echo back) of 3000-byte values that bring the list to
// `total` bytes. HPACK sends the repeats as references to one table entry: a block of this many
// bytes written out in full would pass the eight CONTINUATION frames nghttp2 takes.
Fields filled_to(const std::string& path, std::size_t total) {
  Fields fields;
  const std::string name = "fill";
  std::size_t left = total - list_bytes(path, {});
  while (left >= name.size() + 32) {
    const std::size_t value = std::min<std::size_t>(3000, left - name.size() - 32);
    fields.emplace_back(name, std::string(value, 'f'));
    left -= name.size() + value + 32;
  }
  EXPECT_EQ(list_bytes(path, fields), total);
  return fields;
}

namespace asio = boost::asio;

// A TLS origin that answers every request head on a connection with the same bytes, names spelled
// exactly as given.
class RawTlsOrigin {
 public:
  RawTlsOrigin(const corvane::testing::IssuedCert& cert, std::string answer)
      : answer_(std::move(answer)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawTlsOrigin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
    auto [hec] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    std::string read;
    while (true) {
      auto [rec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(read), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      read.erase(0, n);
      auto [wec, written] =
          co_await asio::async_write(stream, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  std::string answer_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

class HeaderListThroughProxy : public ::testing::Test {
 protected:
  HeaderListThroughProxy()
      : proxy_(nullptr, [this](const std::shared_ptr<const ProxyServices>& services) {
          return testing::engine_interception(services, ca_.pem());
        }) {
    EXPECT_TRUE(testing::intercept_host(proxy_.state(), "localhost"));
    proxy_ca_ = corvane::testing::file_text(certs::manager::ca_cert_file(proxy_.data_dir()));
  }

  // Sends one GET on the connection and pumps until its stream has closed.
  H2Client::StreamState get(H2Client& client, const std::string& path, Fields fields) {
    const auto id = client.submit("GET", path, std::move(fields));
    EXPECT_TRUE(client.pump_until([&] { return client.stream(id).closed; })) << path;
    return client.stream(id);
  }

  // Whether a record with this path is in the store; waits for one that is expected.
  bool recorded(std::uint16_t port, const std::string& path, bool expected) {
    const auto until = std::chrono::steady_clock::now() + (expected ? 10s : 0s);
    do {
      for (const auto& row : proxy_.state().traffic().get_all_summaries())
        if (row.url == fmt::format("https://localhost:{}{}", port, path)) return true;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  corvane::testing::TestCa ca_;
  corvane::testing::IssuedCert cert_ = ca_.issue({});
  test::RunningProxy proxy_;
  std::string proxy_ca_;
};

// An HPACK bomb (one 3000-byte table entry named 4000 times: 12 MB from about 7 KB) and a list one
// byte past the limit end their stream, reach neither the origin nor the store, and leave the
// connection serving with its HPACK state intact; a list of exactly the limit passes whole.
TEST_F(HeaderListThroughProxy, AListPastTheAdvertisedSizeEndsItsStreamAndIsNeverRecorded) {
  corvane::testing::EchoOrigin origin({.cert = &cert_});
  const auto limit = base::kClientLimits.http2_header_list_bytes;
  H2Client client(proxy_.endpoint().port(), proxy_ca_, 0, fmt::format("localhost:{}", origin.port()));

  Fields bomb(4000, {"x-bomb", std::string(3000, 'b')});
  struct Case {
    std::string path;
    Fields fields;
    bool passes;
  };
  const Case cases[] = {
      {"/bomb", std::move(bomb), false},
      {"/over", filled_to("/over", limit + 1), false},
      {"/at-limit", filled_to("/at-limit", limit), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = get(client, c.path, c.fields);
    if (c.passes) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_FALSE(answer.reset);
    } else {
      EXPECT_TRUE(answer.reset);
      EXPECT_EQ(answer.close_code, NGHTTP2_ENHANCE_YOUR_CALM);
      EXPECT_EQ(answer.status, 0);
    }
    // The same connection serves the next request, encoded against the same HPACK table.
    const std::string after = c.path + "/after";
    EXPECT_EQ(get(client, after, {{"x-bomb", std::string(3000, 'b')}}).status, 200);
    EXPECT_TRUE(recorded(origin.port(), after, true));
    EXPECT_EQ(recorded(origin.port(), c.path, false), c.passes);
  }
  EXPECT_FALSE(client.goaway);

  const auto heads = origin.heads();
  std::vector<std::string> reached;
  for (const auto& head : heads) reached.push_back(head.target);
  ASSERT_EQ(reached,
            (std::vector<std::string>{"/bomb/after", "/over/after", "/at-limit", "/at-limit/after"}));
  Fields arrived;
  for (const auto& [name, value] : heads[2].headers)
    if (name == "Fill") arrived.emplace_back("fill", value);  // an HTTP/2 client's names go Title-Case
  EXPECT_TRUE(arrived == cases[2].fields) << arrived.size() << " of " << cases[2].fields.size() << " fields";
}

// The origin's answer reaches an intercepted HTTP/1.1 client with each name spelled as the origin
// wrote it, repeated names each in their own spelling, streamed or held whole for a response script;
// the Date the proxy adds is Title-Case, and the record keeps its lower-case names.
TEST_F(HeaderListThroughProxy, AnHttp11ClientReadsTheAnswersNamesAsTheOriginSpelledThem) {
  RawTlsOrigin origin(cert_,
                      "HTTP/1.1 200 OK\r\nX-Mixed-CASE: a\r\nx-lower-only: b\r\nContent-Type: text/plain\r\n"
                      "X-Twice: 1\r\nx-TWICE: 2\r\ncontent-length: 2\r\n\r\nok");
  models::ScriptRule script;
  script.common.id = script.common.name = "script";
  script.common.url_pattern = "*/scripted*";
  script.common.created_at = script.common.updated_at = base::Timestamp::now();
  script.script = "fn on_response(r) { r }";
  script.run_on_response = true;
  ASSERT_TRUE(proxy_.state().rule_engine()->add(script));
  models::ScenarioRuleRefs refs;
  refs.scripting = {"script"};
  models::ScenarioToolStates tools;
  tools.scripting = true;
  proxy_.state().rule_engine()->set_active_rule_refs(refs, tools);
  corvane::state::ToolSwitchesForTests::set(proxy_.state(), tools);
  corvane::testing::TlsClient client(proxy_.endpoint().port(), proxy_ca_, corvane::testing::kAlpnHttp11,
                                     fmt::format("localhost:{}", origin.port()));
  ASSERT_EQ(client.alpn(), "http/1.1");
  for (const std::string path : {"/names", "/names/again", "/scripted"}) {
    client.write(fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", path, origin.port()));
    const std::string answer = client.read_answer();
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    std::vector<std::string> names;
    for (std::size_t at = head.find("\r\n") + 2; at < head.size(); at = head.find("\r\n", at) + 2)
      names.push_back(head.substr(at, head.find(':', at) - at));
    EXPECT_EQ(names, (std::vector<std::string>{"X-Mixed-CASE", "x-lower-only", "Content-Type", "X-Twice",
                                               "x-TWICE", "content-length", "Date"}))
        << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  }
  ASSERT_TRUE(recorded(origin.port(), "/names", true));
  for (const auto& row : proxy_.state().traffic().get_all_summaries()) {
    if (row.url != fmt::format("https://localhost:{}/names", origin.port())) continue;
    std::optional<models::RequestDetails> d;
    ASSERT_TRUE(corvane::testing::eventually([&] {
      d = proxy_.state().traffic().get_request_details(row.id);
      return d && d->response;
    }));
    std::vector<std::string> names;
    for (const auto& [name, value] : d->response->headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"x-mixed-case", "x-lower-only", "content-type", "x-twice",
                                               "x-twice", "content-length"}));
  }
}

}  // namespace
}  // namespace corvane::proxy::mitm
