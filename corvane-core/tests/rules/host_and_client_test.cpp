// Host routines of rule matching (host segment, URL host, host hint) and client targets trimmed,
// parsed or refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rules/client_target.h"
#include "rules/engine.h"

namespace corvane::rules {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(HostRoutines, HostSegmentUrlHostAndHint) {
  struct Case {
    std::string text;
    Opt segment;
    Opt url_host;
    Opt hint;
  };
  const Case cases[] = {
      {"http://user:pw@host/x", "user", "user", "user"},
      {"http://[::1]:8080/", "[", "[", nullopt},
      {"HTTPS://Example.COM:8443/a", "Example.COM", "example.com", "example.com"},
      {"example.com/path", "example.com", nullopt, "example.com"},
      {"/just/a/path", nullopt, nullopt, nullopt},
      {"*://api.Example.com/*", "api.Example.com", "api.example.com", "api.example.com"},
      {"https://*.example.com/", "*.example.com", "*.example.com", nullopt},
      {"https://api?.example.com/", "api", "api", nullopt},
      {"https://[ab].example.com/", "[ab].example.com", "[ab].example.com", nullopt},
      {"https://example.com?q=*", "example.com", "example.com", nullopt},  // "?" stays in a pattern's host
      {"*.example.com/", "*.example.com", nullopt, nullopt},
      {"https://example.com#frag", "example.com", "example.com", "example.com"},
      {"https://", nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    const auto segment = engine::host_segment(c.text);
    EXPECT_EQ(segment ? Opt(std::string(*segment)) : nullopt, c.segment) << c.text;
    EXPECT_EQ(engine::url_host_lower(c.text), c.url_host) << c.text;
    EXPECT_EQ(engine::extract_host_hint(c.text), c.hint) << c.text;
  }
}

TEST(ClientTargetCompile, TrimsParsesAndRefuses) {
  using models::BlockClientTarget;
  EXPECT_EQ(client_target::compile(std::nullopt).value(), std::nullopt);

  const auto ip = [](std::string text) {
    return client_target::compile(BlockClientTarget{BlockClientTarget::RemoteIp{std::move(text)}});
  };
  const auto compiled_ip = [&](std::string text) {
    return std::get<CompiledClientTarget::RemoteIp>(ip(std::move(text)).value()->value).ip;
  };
  EXPECT_EQ(compiled_ip("  192.168.1.5 "), IpAddress::v4_from({192, 168, 1, 5}));
  EXPECT_EQ(compiled_ip("::ffff:192.168.1.5"), IpAddress::v4_from({192, 168, 1, 5}));
  EXPECT_TRUE(compiled_ip("fe80::1").v6);
  for (std::string bad : {"192.168.1.*", "[::1]", "10.0.0.1:80", "fe80::1%eth0", "", "01.2.3.4"}) {
    EXPECT_EQ(ip(bad).error(), "Client IP '" + bad +
                                   "' is not a valid IP address; give one device's exact address, such as "
                                   "192.168.1.5")
        << bad;
  }

  const auto app = [](std::string name) {
    return client_target::compile(BlockClientTarget{BlockClientTarget::Application{std::move(name)}});
  };
  EXPECT_EQ(app(" \t ").error(), "Client application name cannot be empty");
  EXPECT_EQ(std::get<CompiledClientTarget::Application>(app("  Safari\xE2\x80\x83").value()->value).name,
            "Safari");
}

}  // namespace
}  // namespace corvane::rules
