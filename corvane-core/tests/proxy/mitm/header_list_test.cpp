// HTTP/2 header lists sent to the proxy inside an intercepted tunnel: an nghttp2 client of ours
// through the real proxy's CONNECT on 127.0.0.1, over real TLS with the run's CA, to a TLS origin
// of ours. The size the proxy advertises (SETTINGS_MAX_HEADER_LIST_SIZE) is the size it takes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "certs/manager.h"
#include "certs/test_ca_support.h"
#include "proxy/echo_origin.h"
#include "proxy/mitm/test_clients.h"
#include "proxy/running_proxy.h"
#include "proxy/test_ca_upstream.h"
#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"
#include "state/traffic/traffic_store.h"
#include "support/files.h"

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

}  // namespace
}  // namespace corvane::proxy::mitm
