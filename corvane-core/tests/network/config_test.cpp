// Upstream network settings: which hosts bypass the parent proxy, bracketed IPv6 authorities, and
// the defaults.
#include "network/config.h"

#include <gtest/gtest.h>

namespace corvane::network::config {
namespace {

struct BypassCase {
  std::vector<std::string> entries;
  std::string host;
  bool bypass;
};

TEST(NetworkConfigTest, ShouldBypassMatchesLoopbackNamesAndNoProxyDomains) {
  const BypassCase cases[] = {
      {{}, "LocalHost", true},
      {{}, "127.0.0.1", true},
      {{}, "::1", true},
      {{}, "[::1]", false},
      {{}, "127.0.0.2", false},
      {{}, "localhost.localdomain", false},
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "a.b.example.com", true},
      {{".example.com"}, "example.com", true},
      {{".example.com"}, "api.example.com", true},
      {{"*.example.com"}, "example.com", true},
      {{"**.example.com"}, "api.example.com", true},
      {{"example.com"}, "badexample.com", false},
      {{"*.example.com"}, "badexample.com", false},
      {{"*"}, "anything.test", false},
      {{"Example.COM"}, "API.example.com", true},
      {{"Example.COM"}, "notexample.com", false},
      {{"."}, "host.ending.with.dot.", true},
      {{"."}, "host.without.dot", false},
      {{" example.com"}, "example.com", false},
      {{"example.com:443"}, "example.com", false},
      {{"", "other.test", "example.com"}, "www.example.com", true},
  };
  for (const auto& c : cases) {
    NetworkConfig config;
    config.no_proxy_hosts = c.entries;
    EXPECT_EQ(config.should_bypass(c.host), c.bypass) << c.host;
  }
}

TEST(NetworkConfigTest, AuthorityBracketsIpv6Literals) {
  EXPECT_EQ(format_host_port_authority("example.com", 443), "example.com:443");
  EXPECT_EQ(format_host_port_authority("::1", 8080), "[::1]:8080");
  EXPECT_EQ(format_host_port_authority("[::1]", 8080), "[::1]:8080");
  EXPECT_EQ(format_host_port_authority("", 80), ":80");
  EXPECT_EQ((ParentProxy{ParentProxyKind::Socks5, "2001:db8::1", 1080, {}, {}}.target()),
            "[2001:db8::1]:1080");
}

TEST(NetworkConfigTest, DefaultsAreDirectOsResolverAndStandardLifetimes) {
  const NetworkConfig config;
  EXPECT_FALSE(config.parent_proxy);
  EXPECT_TRUE(config.no_proxy_hosts.empty());
  EXPECT_FALSE(config.use_builtin_resolver);
  EXPECT_EQ(config.dns_positive_ttl_max.count(), 300u);
  EXPECT_EQ(config.dns_negative_ttl.count(), 15u);
  EXPECT_FALSE(config.accept_proxy_protocol);
}

}  // namespace
}  // namespace corvane::network::config
