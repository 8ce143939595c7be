// An origin that closes kept-alive connections left idle, behind the real proxy: the pool lets the
// connection it closed go at once, with no request to find it, and the next client pays nothing.
#include <gtest/gtest.h>

#include "proxy/echo_origin.h"
#include "proxy/running_proxy.h"
#include "support/eventually.h"

namespace corvane::proxy {
namespace {

using namespace std::chrono_literals;

TEST(IdleCloseThroughProxy, AConnectionTheOriginClosedWhilePooledGivesWayToAFreshOne) {
  test::RunningProxy proxy;
  corvane::testing::EchoOrigin origin({.idle_close = 1s});
  const auto url = fmt::format("-H 'X-N: {{}}' http://127.0.0.1:{}/n", origin.port());
  auto& pool = *connection_pool(proxy.state());
  const pool::PoolKey key{pool::PoolScheme::Http, "127.0.0.1", origin.port(),
                          proxy.state().network_generation()};

  const auto first = proxy.curl("-i " + fmt::format(fmt::runtime(url), 1));
  EXPECT_NE(first.find("echo-x-n: 1"), std::string::npos) << first;
  // Pooled, until the origin's idle limit runs out (on a loaded machine that may come first).
  ASSERT_TRUE(
      corvane::testing::eventually([&] { return pool.idle_http1_count(key) == 1 || origin.closes() == 1; }));
  ASSERT_TRUE(corvane::testing::eventually([&] { return origin.closes() == 1; }));
  EXPECT_TRUE(corvane::testing::eventually([&] { return pool.idle_http1_count(key) == 0; }));

  const auto second = proxy.curl("-i " + fmt::format(fmt::runtime(url), 2));
  EXPECT_NE(second.find("HTTP/1.1 200"), std::string::npos) << second;
  EXPECT_NE(second.find("echo-x-n: 2"), std::string::npos) << second;
  EXPECT_EQ(origin.accepts(), 2);
  // Only the fresh connection is pooled now, and it is the live one.
  ASSERT_TRUE(corvane::testing::eventually([&] { return pool.idle_http1_count(key) == 1; }));
  EXPECT_EQ(origin.closes(), 1);
  auto live = pool.checkout(key);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->sender.is_open_and_ready());
}

}  // namespace
}  // namespace corvane::proxy
