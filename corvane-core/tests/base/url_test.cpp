// URL parsing as browsers do it: host and port normalisation, IPv4/IPv6 forms, opaque and file
// schemes, relative references, component setters, and the error texts users see.
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace corvane::base {
namespace {

// Each case: an input, an optional base, and the href it serialises to or the error it fails with.
struct Case {
  std::string input;
  std::variant<std::string, UrlError> expected;
  std::string base = "";
};

void check(const Case& c) {
  std::optional<Url> base;
  if (!c.base.empty()) {
    auto parsed = parse_url(c.base);
    ASSERT_TRUE(parsed) << c.base;
    base = *parsed;
  }
  const auto result = parse_url(c.input, base ? &*base : nullptr);
  if (const auto* href = std::get_if<std::string>(&c.expected)) {
    ASSERT_TRUE(result) << c.input << " failed: " << url_error_text(result.error());
    EXPECT_EQ(result->href(), *href) << c.input;
    // Serialising is stable: the href reads back as itself.
    const auto again = parse_url(result->href());
    ASSERT_TRUE(again) << result->href();
    EXPECT_EQ(again->href(), *href);
  } else {
    ASSERT_FALSE(result) << c.input << " gave " << result->href();
    EXPECT_EQ(result.error(), std::get<UrlError>(c.expected))
        << c.input << " failed with " << url_error_text(result.error());
  }
}

TEST(ParseUrl, SchemeHostAndPortNormalisation) {
  const Case cases[] = {
      {"HTTP://EXAMPLE.COM:80/a/./b/../c", "http://example.com/a/c"},
      {"  \t http://exa\nmple.com/\r\n ", "http://example.com/"},
      {"\x01http://example.com\x1F", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"ws://h:80/chat", "ws://h/chat"},
      {"wss://h:443", "wss://h/"},
      {"http://h:0443/", "http://h:443/"},
      {"http://h:00000000000000000080/", "http://h/"},
      {"http://h:/", "http://h/"},
      {"http://h:65535", "http://h:65535/"},
      {"http://example.com:65536/", UrlError::kInvalidPort},
      {"http://h:99999999999999999999/", UrlError::kInvalidPort},
      {"http://h:8a/", UrlError::kInvalidPort},
      {"http://h:-1/", UrlError::kInvalidPort},
      {"http:\\\\example.com\\a", "http://example.com/a"},
      {"http:example.com/", "http://example.com/"},
      {"http:///x", "http://x/"},
      {"https://example.com?q=a b", "https://example.com/?q=a%20b"},
      {"http://example.com./", "http://example.com./"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseUrl, Ipv4Forms) {
  const Case cases[] = {
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://3232235521/", "http://192.168.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0X7F.0.0.1/", "http://127.0.0.1/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3.foo/", "http://1.2.3.foo/"},  // does not end in a number: a domain
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"http://192.168.0.257/", UrlError::kInvalidIpv4Address},
      {"http://4294967296/", UrlError::kInvalidIpv4Address},
      {"http://1.2.3.4.5/", UrlError::kInvalidIpv4Address},
      {"http://0x100.1/", UrlError::kInvalidIpv4Address},
      {"http://256.0.0.1/", UrlError::kInvalidIpv4Address},
      {"http://09.1/", UrlError::kInvalidIpv4Address},
      {"http://1..2/", UrlError::kInvalidIpv4Address},
      {"http://foo.0x/", UrlError::kInvalidIpv4Address},
      {"http://0xfffffffff/", UrlError::kInvalidIpv4Address},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseUrl, Ipv6Forms) {
  const Case cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[ABCD::]:8080", "http://[abcd::]:8080/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},        // the first of two equal runs
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},       // the longer run
      {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},  // one zero piece stays
      {"http://[0001:0db8::0:1]/", "http://[1:db8::1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::kInvalidIpv6Address},
      {"http://[1::2::3]/", UrlError::kInvalidIpv6Address},
      {"http://[:1]/", UrlError::kInvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7]/", UrlError::kInvalidIpv6Address},
      {"http://[1:]/", UrlError::kInvalidIpv6Address},
      {"http://[12345::]/", UrlError::kInvalidIpv6Address},
      {"http://[::1.2.3]/", UrlError::kInvalidIpv6Address},
      {"http://[::1.2.3.04]/", UrlError::kInvalidIpv6Address},
      {"http://[::1.2.3.256]/", UrlError::kInvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlError::kInvalidIpv6Address},
      {"http://[::1/", UrlError::kInvalidIpv6Address},
      {"http://[g::1]/", UrlError::kInvalidIpv6Address},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseUrl, DomainsAndForbiddenCharacters) {
  const Case cases[] = {
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://M\xC3\x9CNCHEN.DE/", "http://xn--mnchen-3ya.de/"},
      {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},          // non-transitional: ß is kept
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http://ex.com/"},  // full-width letters map to ASCII
      {"http://\xEF\xBC\x90\xEF\xBD\x98\xEF\xBC\x97\xEF\xBD\x86.1/",
       "http://127.0.0.1/"},  // then read as IPv4
      {"http://my_host.example/", "http://my_host.example/"},
      // Symbols are valid in browsers' domain names, as written and as punycode.
      {"http://\xF0\x9F\x92\xA9.la/", "http://xn--ls8h.la/"},
      {"http://xn--ls8h.la/", "http://xn--ls8h.la/"},
      {"http://i\xE2\x9D\xA4.ws/", "http://xn--i-7iq.ws/"},
      {"http://xn--a.com/", UrlError::kIdnaError},
      {"http://a b/", UrlError::kInvalidDomainCharacter},
      {"http://\xC3\xBC b/", UrlError::kInvalidDomainCharacter},
      {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com/",
       UrlError::kInvalidDomainCharacter},  // full-width %41
      {"http://a<b/", UrlError::kInvalidDomainCharacter},
      {"http://a%00b/", UrlError::kInvalidDomainCharacter},
      {"http://a%25b/", UrlError::kInvalidDomainCharacter},
      {"http://a%2Fb/", UrlError::kInvalidDomainCharacter},
      {"http://a^b/", UrlError::kInvalidDomainCharacter},
      {"http://xn--/", UrlError::kIdnaError},
      {"http://\xE2\x80\x8D.com/", UrlError::kIdnaError},  // a lone zero-width joiner
      {"http://", UrlError::kEmptyHost},
      {"http://user@/", UrlError::kEmptyHost},
      {"http://:80/", UrlError::kEmptyHost},
      {"http://?x", UrlError::kEmptyHost},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseUrl, UserinfoPathQueryAndFragment) {
  const Case cases[] = {
      {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://a:b:c@h/", "http://a:b%3Ac@h/"},
      {"http://:@h/", "http://h/"},
      {"http://u:@h/", "http://u@h/"},
      {"http://:p@h/", "http://:p@h/"},
      {"http://h/a/../../..", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/%2e", "http://h/a/"},
      {"http://h/a/.%2E/b", "http://h/b"},
      {"http://example.com/%2e%2E/x", "http://example.com/x"},
      {"http://h/a/%2e%2", "http://h/a/%2e%2"},
      {"http://h/a\\b/./c", "http://h/a/b/c"},
      {"http://h/\xC3\xA4{}^`|\"<> #x", "http://h/%C3%A4%7B%7D%5E%60|%22%3C%3E%20#x"},
      {"http://h/%zz%41", "http://h/%zz%41"},
      {"http://h/?a'b\"c d", "http://h/?a%27b%22c%20d"},
      {"http://h/?\xC3\xA4?/", "http://h/?%C3%A4?/"},
      {"http://h/?#", "http://h/?#"},
      {"http://h/#a b`<>#", "http://h/#a%20b%60%3C%3E#"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseUrl, NonSpecialSchemesAreOpaque) {
  const Case cases[] = {
      {"example.com:443", "example.com:443"},
      {"mailto:Joe@Example.COM", "mailto:Joe@Example.COM"},
      {"sc://EX%41mple/a/../b", "sc://EX%41mple/b"},
      {"sc://\xC3\xB1/", "sc://%C3%B1/"},
      {"sc://", "sc://"},
      {"sc:", "sc:"},
      {"sc:/.//p", "sc:/.//p"},  // "/." keeps the empty first segment from reading as a host
      {"sc:\\a\\b", "sc:\\a\\b"},
      {"sc://h/?a'b", "sc://h/?a'b"},
      {"a:\t foo.com", "a: foo.com"},
      {"sc://a b/", UrlError::kInvalidDomainCharacter},
      {"sc://h:x/", UrlError::kInvalidPort},
      {"127.0.0.1:443", UrlError::kRelativeUrlWithoutBase},
      {"//example.com/", UrlError::kRelativeUrlWithoutBase},
      {"", UrlError::kRelativeUrlWithoutBase},
      {"1http://h/", UrlError::kRelativeUrlWithoutBase},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseUrl, FileUrls) {
  const Case cases[] = {
      {"file:///C|/x", "file:///C:/x"},    {"file://localhost/etc", "file:///etc"},
      {"file:c:\\foo", "file:///c:/foo"},  {"file://host/a/../..", "file://host/"},
      {"file:///C:/../..", "file:///C:/"}, {"file:", "file:///"},
      {"FILE://HOST/x", "file://host/x"},  {"file://C:/x", "file:///C:/x"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseUrl, RelativeToABase) {
  const std::string base = "http://example.com/a/b?q#f";
  const Case cases[] = {
      {"c", "http://example.com/a/c", base},
      {"../d", "http://example.com/d", base},
      {"//other/x", "http://other/x", base},
      {"?z", "http://example.com/a/b?z", base},
      {"#g", "http://example.com/a/b?q#g", base},
      {"", "http://example.com/a/b?q", base},
      {"/abs", "http://example.com/abs", base},
      {"\\x", "http://example.com/x", base},
      {"http:y", "http://example.com/a/y", base},
      {"https:y", "https://y/", base},
      {"y", UrlError::kRelativeUrlWithCannotBeABaseBase, "mailto:x"},
      {"#f", "mailto:x#f", "mailto:x"},
      {"d", "file:///C:/a/d", "file:///C:/a/b"},
      {"../../..", "file:///C:/", "file:///C:/a/b"},
      {"/d", "file:///C:/d", "file:///C:/a/b"},
      {"sc2", "sc://h/sc2", "sc://h/x"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseUrl, IllFormedUtf8ReadsAsReplacementCharacters) {
  check({"http://h/\xFF?\xC3", "http://h/%EF%BF%BD?%EF%BF%BD"});
  check({"http://\xFF.com/", UrlError::kIdnaError});
}

TEST(Url, Components) {
  const auto url = parse_url("http://us%65r:pw@Example.COM:8080/a/b?x=1&y=2#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->host_kind(), HostKind::kDomain);
  EXPECT_EQ(url->port(), 8080);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "x=1&y=2");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->path_and_query(), "/a/b?x=1&y=2");
  EXPECT_EQ(url->origin(), "http://example.com:8080");
  EXPECT_EQ(url->host_port(), "example.com:8080");

  const auto plain = parse_url("https://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path(), "/");
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->fragment(), std::nullopt);
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_EQ(plain->host_port(), "example.com:443");
  EXPECT_EQ(plain->origin(), "https://example.com");
  EXPECT_EQ(plain->username(), "");

  const auto empty_query = parse_url("https://example.com/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query(), "");
  EXPECT_EQ(empty_query->fragment(), "");
  EXPECT_EQ(empty_query->path_and_query(), "/?");

  const auto v6 = parse_url("http://[::1]:9000/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->bare_host(), "::1");
  EXPECT_EQ(v6->host_kind(), HostKind::kIpv6);
  EXPECT_EQ(v6->host_port(), "[::1]:9000");

  const auto opaque = parse_url("example.com:443");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme(), "example.com");
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->host(), "");
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->path(), "443");
  EXPECT_EQ(opaque->origin(), "null");
  EXPECT_EQ(opaque->port_or_default(), std::nullopt);

  const auto relative_dot = parse_url("sc:/.//p");
  ASSERT_TRUE(relative_dot);
  EXPECT_EQ(relative_dot->path(), "//p");
}

TEST(Url, SetScheme) {
  struct SchemeCase {
    std::string input;
    std::string scheme;
    std::optional<std::string> expected;  // none: the change is refused
  };
  const SchemeCase cases[] = {
      {"http://h/chat", "ws", "ws://h/chat"},   {"https://h:443/chat", "wss", "wss://h/chat"},
      {"http://h:8080/", "ws", "ws://h:8080/"}, {"http://h:443/", "https", "https://h/"},
      {"http://h/", "WSS:ignored", "wss://h/"}, {"http://h/", "mailto", std::nullopt},
      {"sc://x/", "http", std::nullopt},        {"http://u@h/", "file", std::nullopt},
      {"http://h:81/", "file", std::nullopt},   {"http://h/", "1ws", std::nullopt},
      {"http://h/", "w s", std::nullopt},       {"http://h/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    const std::string before = url->href();
    EXPECT_EQ(url->set_scheme(c.scheme), c.expected.has_value()) << c.input << " to " << c.scheme;
    EXPECT_EQ(url->href(), c.expected.value_or(before)) << c.input << " to " << c.scheme;
    if (c.expected) {
      EXPECT_EQ(url->scheme(), c.expected->substr(0, c.expected->find(':')));
    }
  }
}

TEST(UrlError, TextsUsersSee) {
  EXPECT_EQ(url_error_text(UrlError::kRelativeUrlWithoutBase), "relative URL without a base");
  EXPECT_EQ(url_error_text(UrlError::kEmptyHost), "empty host");
  EXPECT_EQ(url_error_text(UrlError::kInvalidPort), "invalid port number");
  EXPECT_EQ(url_error_text(UrlError::kInvalidIpv4Address), "invalid IPv4 address");
  EXPECT_EQ(url_error_text(UrlError::kInvalidIpv6Address), "invalid IPv6 address");
  EXPECT_EQ(url_error_text(UrlError::kInvalidDomainCharacter), "invalid domain character");
  EXPECT_EQ(url_error_text(UrlError::kIdnaError), "invalid international domain name");
}

}  // namespace
}  // namespace corvane::base
