// The upstream network settings as JSON: the first broken rule's text, key order with credentials
// only when set, defaults and refused values on read, and a compact form that reads back whole.
#include "network/config_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::network::config {
namespace {

using Kind = ParentProxyKind;

// Fills in only the proxy and its exception list, leaving the other settings at their defaults.
// Nothing is validated here, so tests can build configurations that `validate()` refuses.
NetworkConfig with_parent(ParentProxy parent, std::vector<std::string> no_proxy = {}) {
  NetworkConfig config;
  config.parent_proxy = std::move(parent);
  config.no_proxy_hosts = std::move(no_proxy);
  return config;
}

// Rules run in a fixed order and stop at the first failure: host, port, empty credentials,
// credentials set as a pair, then the no-proxy list.
TEST(NetworkConfigValidateTest, FirstBrokenRuleGivesItsText) {
  struct Case {
    const char* name;
    NetworkConfig config;
    std::string error;  // empty: valid
  };
  // Several rows break two rules at once to pin that order. Host `"   "` with port 0 gives the
  // host's text, and an empty username without a password gives the username's text, not the pair
  // rule's. A host of spaces counts as empty, but a username of one space counts as content.
  const Case cases[] = {
      {"defaults", NetworkConfig{}, ""},
      {"parent without credentials", with_parent({Kind::Http, "proxy.test", 8080, {}, {}}), ""},
      {"zero lifetimes and odd entries are not examined",
       [] {
         // Zero lifetimes are valid, and no-proxy entries are checked only for being blank.
         // Padding, a port suffix or a lone `*` passes.
         NetworkConfig c;
         c.dns_positive_ttl_max = Seconds{0};
         c.dns_negative_ttl = Seconds{0};
         c.no_proxy_hosts = {" padded ", "host:443", "*"};
         return c;
       }(),
       ""},
      {"blank host wins over port 0", with_parent({Kind::Http, "   ", 0, {}, {}}),
       "parent proxy host must not be empty"},
      {"port 0", with_parent({Kind::Socks5, "proxy.test", 0, {}, {}}),
       "parent proxy port must be between 1 and 65535"},
      {"empty username before the presence rule", with_parent({Kind::Http, "p", 1, "", {}}),
       "parent proxy username must not be empty"},
      {"username of one space is content", with_parent({Kind::Http, "p", 1, " ", "pw"}), ""},
      {"empty password", with_parent({Kind::Http, "p", 1, "bob", ""}),
       "parent proxy password must not be empty"},
      {"username without password", with_parent({Kind::Http, "p", 1, "bob", {}}),
       "parent proxy username and password must either both be set or both be omitted"},
      {"password without username", with_parent({Kind::Http, "p", 1, {}, "pw"}),
       "parent proxy username and password must either both be set or both be omitted"},
      {"blank second no-proxy entry without a parent",
       [] {
         // The list is checked even without a parent proxy, every entry counts and not just the
         // first, and a single space is treated as empty.
         NetworkConfig c;
         c.no_proxy_hosts = {"example.com", " "};
         return c;
       }(),
       "no_proxy hosts must not contain empty entries"},
      {"parent rules come before the no-proxy rule", with_parent({Kind::Http, "p", 0, {}, {}}, {""}),
       "parent proxy port must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    // Success is mapped to an empty string, so one comparison covers both outcomes, and a valid
    // row that fails prints the actual error.
    const auto result = c.config.validate();
    EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.name;
  }
  // Counts the literal written here, the same text the two pair rows expect. A change to the
  // wording has to update all three.
  EXPECT_EQ(
      std::string("parent proxy username and password must either both be set or both be omitted").size(),
      77u);
}

TEST(NetworkConfigJsonTest, WritesKeysInOrderAndCredentialsOnlyWhenPresent) {
  // An absent proxy is written as null with its key kept, unlike absent credentials, whose keys
  // are dropped. The defaults of 300 and 15 are in seconds.
  EXPECT_EQ(write_json(NetworkConfig{}),
            R"({"parentProxy":null,"noProxyHosts":[],"useBuiltinResolver":false,)"
            R"("dnsPositiveTtlMax":300,"dnsNegativeTtl":15,"acceptProxyProtocol":false})");

  NetworkConfig config = with_parent({Kind::Socks5, "::1", 1080, {}, {}}, {"a.test", "*.b.test"});
  config.use_builtin_resolver = true;
  // The largest unsigned 64-bit value must come out digit for digit. Passing through a double
  // would round it to 2^64.
  config.dns_positive_ttl_max = Seconds{18446744073709551615u};
  config.dns_negative_ttl = Seconds{0};
  config.accept_proxy_protocol = true;
  EXPECT_EQ(
      write_json(config),
      R"({"parentProxy":{"kind":"socks5","host":"::1","port":1080},"noProxyHosts":["a.test","*.b.test"],)"
      R"("useBuiltinResolver":true,"dnsPositiveTtlMax":18446744073709551615,"dnsNegativeTtl":0,)"
      R"("acceptProxyProtocol":true})");

  // The quote in the password checks that string values are escaped. This compact form carries the
  // password in clear text.
  const NetworkConfig secret = with_parent({Kind::Http, "proxy.test", 3128, "bob", "s\"cret"});
  EXPECT_EQ(write_json(secret),
            R"({"parentProxy":{"kind":"http","host":"proxy.test","port":3128,"username":"bob",)"
            R"("password":"s\"cret"},"noProxyHosts":[],"useBuiltinResolver":false,)"
            R"("dnsPositiveTtlMax":300,"dnsNegativeTtl":15,"acceptProxyProtocol":false})");
  // The settings file text keeps the username but leaves the password out. Reading it back gives a
  // username alone, which the reader accepts but `validate()` refuses until a password is set
  // again.
  EXPECT_EQ(write_settings_file_text(secret),
            "{\n"
            "  \"parentProxy\": {\n"
            "    \"kind\": \"http\",\n"
            "    \"host\": \"proxy.test\",\n"
            "    \"port\": 3128,\n"
            "    \"username\": \"bob\"\n"
            "  },\n"
            "  \"noProxyHosts\": [],\n"
            "  \"useBuiltinResolver\": false,\n"
            "  \"dnsPositiveTtlMax\": 300,\n"
            "  \"dnsNegativeTtl\": 15,\n"
            "  \"acceptProxyProtocol\": false\n"
            "}");
}

TEST(NetworkConfigJsonTest, ReadsWithDefaultsAndRefusesBadValues) {
  // Port 0 and a username without a password both break validation rules, yet this record must
  // read successfully: reading checks types and ranges, while `validate()` is a separate step.
  NetworkConfig full = with_parent({Kind::Socks5, "p.test", 0, "bob", {}}, {"x", "x"});
  full.use_builtin_resolver = true;
  full.dns_positive_ttl_max = Seconds{7};
  full.dns_negative_ttl = Seconds{0};
  full.accept_proxy_protocol = true;

  // Cases without a record must fail with exactly `error`, and those with one must read to an
  // equal configuration.
  struct Case {
    const char* text;
    std::optional<NetworkConfig> record;  // none: refused with `error`
    std::string error = {};  // as the file's text gives it; a parsed value gives it without the place
  };
  // The column points at the last character of the refused value, at the second key of a
  // duplicate, or at the closing brace of an object lacking a field. In `{"dnsPositiveTtlMax":-1}`
  // the value takes columns 22 and 23, so 23 is reported. Whole numbers written as `1.0` or `1e2`
  // are still refused, and a top-level array is not accepted as a positional form. In the last row
  // the trailing `x` is reported, not the fields missing from `parentProxy`.
  const Case cases[] = {
      {"{}", NetworkConfig{}},
      {R"({"parentProxy":null,"somethingNew":[1,{"a":2}]})", NetworkConfig{}},
      {R"({"parentProxy":{"kind":"http","host":"h","port":1,"username":null,"password":null}})",
       with_parent({Kind::Http, "h", 1, {}, {}})},
      {R"({"parentProxy":{"kind":"socks5","host":"p.test","port":0,"username":"bob"},"noProxyHosts":["x","x"],)"
       R"("useBuiltinResolver":true,"dnsPositiveTtlMax":7,"dnsNegativeTtl":0,"acceptProxyProtocol":true})",
       full},
      {R"({"dnsNegativeTtl":1,"dnsNegativeTtl":2})", std::nullopt,
       "duplicate field `dnsNegativeTtl` at line 1 column 36"},
      {R"({"parentProxy":{"kind":"http","host":"h","host":"i","port":1}})", std::nullopt,
       "duplicate field `host` at line 1 column 47"},
      {R"({"parentProxy":{"kind":"http","port":1}})", std::nullopt,
       "missing field `host` at line 1 column 39"},
      {R"({"parentProxy":{"host":"h","port":1}})", std::nullopt, "missing field `kind` at line 1 column 36"},
      {R"({"parentProxy":{"kind":"http","host":"h"}})", std::nullopt,
       "missing field `port` at line 1 column 41"},
      {R"({"parentProxy":{"kind":"http","host":"h","port":65536}})", std::nullopt,
       "invalid value: integer `65536`, expected u16 at line 1 column 53"},
      {R"({"parentProxy":{"kind":"HTTP","host":"h","port":1}})", std::nullopt,
       "unknown variant `HTTP`, expected `http` or `socks5` at line 1 column 29"},
      {R"({"parentProxy":{"kind":"socks","host":"h","port":1}})", std::nullopt,
       "unknown variant `socks`, expected `http` or `socks5` at line 1 column 30"},
      {R"({"dnsPositiveTtlMax":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {R"({"dnsPositiveTtlMax":1.0})", std::nullopt,
       "invalid type: floating point `1.0`, expected u64 at line 1 column 24"},
      {R"({"dnsNegativeTtl":1e2})", std::nullopt,
       "invalid type: floating point `100.0`, expected u64 at line 1 column 21"},
      {R"({"dnsNegativeTtl":"15"})", std::nullopt,
       "invalid type: string \"15\", expected u64 at line 1 column 22"},
      {R"({"useBuiltinResolver":1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"({"noProxyHosts":"a.test"})", std::nullopt,
       "invalid type: string \"a.test\", expected a sequence at line 1 column 24"},
      {R"([null,[],false,300,15,false])", std::nullopt,
       "invalid type: sequence, expected struct NetworkConfig at line 1 column 0"},
      {R"({"parentProxy":{}} x)", std::nullopt, "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) {
    const auto from_text = read_json_text(c.text);
    if (c.record) {
      // `ASSERT` leaves the whole test on failure, which prevents the next line from dereferencing
      // a result without a value. The remaining rows are then not run.
      ASSERT_TRUE(from_text) << c.text << ": " << from_text.error();
      EXPECT_EQ(*from_text, *c.record) << c.text;
    } else {
      ASSERT_FALSE(from_text) << c.text;
      EXPECT_EQ(from_text.error(), c.error) << c.text;
    }
    // An IPC argument arrives parsed; it must read the same, without the text's position.
    const auto tree = nlohmann::json::parse(c.text, nullptr, false);
    // The non-throwing parse gives a discarded value for the trailing-characters row. Duplicate
    // rows are skipped because a parsed tree holds one value per key, so the repetition can no
    // longer be seen.
    if (tree.is_discarded() || c.error.starts_with("duplicate")) continue;
    const auto from_tree = read_json(tree);
    EXPECT_EQ(from_tree.has_value(), c.record.has_value()) << c.text;
    if (from_tree) {
      EXPECT_EQ(*from_tree, *c.record) << c.text;
    } else {
      EXPECT_EQ(from_tree.error(), c.error.substr(0, c.error.rfind(" at line "))) << c.text;
    }
  }
}

TEST(NetworkConfigJsonTest, CompactFormReadsBackWhole) {
  // Values chosen to strain the round trip: the highest port, a username of one space, a non-ASCII
  // host and an empty no-proxy entry. `validate()` would refuse that last one, but writing and
  // reading must both preserve it.
  NetworkConfig config = with_parent({Kind::Http, "[::1]", 65535, " ", "pw"}, {"é.test", ""});
  config.dns_positive_ttl_max = Seconds{1};
  // The whole record can come back because the compact form includes the password. The settings
  // file text would lose it.
  const auto back = read_json_text(write_json(config));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
}

}  // namespace
}  // namespace corvane::network::config
