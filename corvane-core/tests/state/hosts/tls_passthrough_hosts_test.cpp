// The TLS passthrough host list: entries normalised and deduplicated, and a bad set that changes
// nothing while a saved list loads leniently.
#include "state/hosts/tls_passthrough_hosts.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace corvane::state {
namespace {

using corvane::testing::LogCapture;

TEST(NormalizeTlsPassthroughHost, Entries) {
  struct Case {
    std::string input;
    std::string expected;  // "" for blank input, "!" + message for a refusal
  };
  const Case cases[] = {
      {"  API.Example.com:8443 ", "api.example.com"},
      {"https://Api.Example.com:8443/path?q=1", "api.example.com"},
      {"https://user:pw@Api.Example.com./x", "api.example.com"},
      {"https://B\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"*.Example.COM.", "*.example.com"},
      {"host:+443", "host"},
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5:8080", "10.0.0.5"},
      {" \t ", ""},
      {"host:99999", "!Invalid TLS passthrough host: host:99999"},
      {"host:abc", "!Invalid TLS passthrough host: host:abc"},
      {"host:", "!Invalid TLS passthrough host: host:"},
      {"host:-1", "!Invalid TLS passthrough host: host:-1"},
      {"::1", "!Invalid TLS passthrough host: ::1"},
      {"[::1]:443", "!Invalid TLS passthrough host: [::1]:443"},
      {"https://[::1]/", "!Invalid TLS passthrough host: https://[::1]/"},
      {"*", "!Invalid TLS passthrough host: *"},
      {"*.", "!Invalid TLS passthrough host: *."},
      {"a*.example.com", "!Invalid TLS passthrough host: a*.example.com"},
      {"*.*.example.com", "!Invalid TLS passthrough host: *.*.example.com"},
      {"my_host.local", "!Invalid TLS passthrough host: my_host.local"},
      {" ... ", "!Invalid TLS passthrough host: ..."},
      {"a b", "!Invalid TLS passthrough host: a b"},
      {"mailto://", "!Invalid TLS passthrough host: mailto://"},  // a URL without a host
      {"https://", "!Invalid TLS passthrough host 'https://': empty host"},
      {"1http://x", "!Invalid TLS passthrough host '1http://x': relative URL without a base"},
      {"https://x:70000/", "!Invalid TLS passthrough host 'https://x:70000/': invalid port number"},
  };
  for (const auto& c : cases) {
    auto result = normalize_tls_passthrough_host(c.input);
    if (c.expected.starts_with('!')) {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error(), error::ProxyError::invalid_input(c.expected.substr(1))) << c.input;
    } else {
      ASSERT_TRUE(result) << c.input << ": " << result.error().user_text();
      EXPECT_EQ(result->value_or(""), c.expected) << c.input;
    }
  }
}

TEST(NormalizeTlsPassthroughHosts, SplitsAndDropsDuplicates) {
  EXPECT_EQ(normalize_tls_passthrough_hosts({"a.com, b.com\na.com", " , ,\r\n", "B.COM"}),
            (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_EQ(normalize_tls_passthrough_hosts({}), std::vector<std::string>{});
  EXPECT_EQ(normalize_tls_passthrough_hosts({"a.com", "x, my_host ,c.com"}).error(),
            error::ProxyError::invalid_input("Invalid TLS passthrough host: my_host"));
}

TEST(TlsPassthroughHosts, BadSetChangesNothingAndTheSameListLoadsLeniently) {
  LogCapture logs;
  int saves = 0;
  TlsPassthroughHosts list([&] { ++saves; });
  ASSERT_TRUE(list.set_tls_passthrough_hosts({"keep.com"}));
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(logs.contains(spdlog::level::info, "TLS passthrough hosts set to 1 entries"));

  const std::vector<std::string> mixed{"good.com", " bad_host ", "other.com:443"};
  EXPECT_FALSE(list.set_tls_passthrough_hosts(mixed));
  EXPECT_EQ(list.get_tls_passthrough_hosts(), std::vector<std::string>{"keep.com"});
  EXPECT_EQ(saves, 1);

  list.load(mixed);
  EXPECT_EQ(list.get_tls_passthrough_hosts(), (std::vector<std::string>{"good.com", "other.com"}));
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"Skipping invalid TLS passthrough host 'bad_host': Invalid input: "
                                     "Invalid TLS passthrough host: bad_host"});
  EXPECT_EQ(saves, 1);
}

}  // namespace
}  // namespace corvane::state
