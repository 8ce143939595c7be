// The host of a request: from the target's authority or the Host field with its port, bracketed
// IPv6 literals, and empty values and bad ports refused.
#include "proxy/host.h"

#include <gtest/gtest.h>

#include "base/url.h"

namespace corvane::proxy {
namespace {

TEST(RequestTarget, HostComesFromTheAuthorityOnly) {
  struct Case {
    std::string_view target;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"http://example.com/p", "example.com"},
      {"http://example.com:8080/p?q", "example.com"},
      {"https://user:pw@example.com/", "example.com"},
      {"http://[::1]:8443/x", "[::1]"},
      {"example.com:443", "example.com"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"/just/a/path", std::nullopt},
      {"*", std::nullopt},
      {"http:///nohost", std::nullopt},
      {"http:// /p", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_host(c.target), c.host) << c.target;
}

TEST(RequestTarget, SplitKeepsPathAndQueryWithoutFragment) {
  const auto parts = split_request_target("http://h:81/a/b?x=1#frag");
  EXPECT_EQ(parts.scheme, "http");
  EXPECT_EQ(parts.authority, "h:81");
  EXPECT_EQ(parts.path_and_query, "/a/b?x=1");
  EXPECT_EQ(split_request_target("http://h").path_and_query, "");
}

TEST(HostHeader, ParsesHostsPortsAndBracketedLiterals) {
  struct Case {
    std::string_view value;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"h:8080", "h", 8080},  {"h", "h", 80},      {"  h:+81 ", "h", 81}, {"[::1]:8443", "[::1]", 8443},
      {"[::1]", "[::1]", 80}, {":8080", "", 8080}, {"h:", "h", 80},       {"h:65535", "h", 65535},
      {"h:08080", "h", 8080},
  };
  for (const auto& c : cases) {
    auto parsed = parse_host_header(c.value);
    ASSERT_TRUE(parsed) << c.value;
    EXPECT_EQ(parsed->host, c.host) << c.value;
    EXPECT_EQ(parsed->port, c.port) << c.value;
  }
}

TEST(HostHeader, RefusesEmptyValuesAndBadPorts) {
  EXPECT_EQ(parse_host_header("   ").error(), HostHeaderError::Empty);
  EXPECT_EQ(parse_host_header("h\x01").error(), HostHeaderError::Empty);
  EXPECT_EQ(parse_host_header("h\xc3\xa9").error(), HostHeaderError::Empty);
  for (std::string_view bad :
       {"h:abc", "h:65536", "h:8080x", "h:-1", "h:++1", "h:000080", "[::1]:x", "[::1]junk"})
    EXPECT_EQ(parse_host_header(bad).error(), HostHeaderError::InvalidPort) << bad;
}

TEST(HostText, BracketsIpv6OnlyOnce) {
  EXPECT_EQ(host_port_text("h", 443), "h:443");
  EXPECT_EQ(host_port_text("[::1]", 8443), "[::1]:8443");
  EXPECT_EQ(host_port_text("::1", 8443), "[::1]:8443");
}

TEST(HostFromUrl, KeepsBracketsAndRefusesEmpty) {
  auto url = base::parse_url("http://[::1]:81/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(extract_host_from_url(*url), "[::1]");
  auto opaque = base::parse_url("mailto:x");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(extract_host_from_url(*opaque), std::nullopt);
}

}  // namespace
}  // namespace corvane::proxy
