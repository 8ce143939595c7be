// Redaction before traffic reaches an agent: sensitive names, credentials and card numbers in text,
// URLs, headers, JSON and bounded bodies, with no fixture secret surviving an export.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/types.h"
#include "mcp/tools/traffic/privacy.h"
#include "models/json_form.h"

namespace {

namespace privacy = corvane::mcp::tools::traffic::privacy;
using corvane::filter::types::FilterValue;
using corvane::filter::types::QueryRule;
using corvane::filter::types::QueryRuleGroup;
using corvane::filter::types::QueryRuleOrGroup;
using privacy::CapturedBodyEncoding;

TEST(PrivacyNames, SensitiveNamesByContainedAndExactTerms) {
  struct Case {
    std::string_view name;
    bool sensitive;
  };
  const Case cases[] = {
      {"Authorization", true},
      {"x-auth-token", true},
      {"SET_COOKIE", true},
      {"db.password", true},
      {"key", true},
      {"Key", true},
      {"session_id", true},
      {"X-Api-Key", true},
      {"apikey_v2", true},
      {"pass.word", true},
      {"CVV", true},
      {"security-code", true},
      {"monkey", false},
      {"keyboard", false},
      {"passport", false},
      {"bypass", false},
      {"", false},
      {"-_.", false},
      {"пароль", false},
      {"ключkey", true},
      {"sessionids", false},
      {"user", false},
  };
  for (const Case& c : cases) EXPECT_EQ(privacy::is_sensitive_name(c.name), c.sensitive) << c.name;
}

TEST(PrivacyNames, AlternationIsLongestFirstThenByteOrder) {
  const std::string w = "[A-Za-z0-9_-]*";
  const auto wrap = [&](std::string_view body) { return w + std::string(body) + w; };
  const std::string expected =
      wrap("card[_-]?number") + "|" + wrap("credit[_-]?card") + "|" + wrap("private[_-]?key") + "|" +
      wrap("authorization") + "|" + wrap("api[_-]?key") + "|" + wrap("passphrase") + "|" + wrap("password") +
      "|" + wrap("cookie") + "|" + wrap("passwd") + "|" + wrap("secret") + "|" + wrap("token") +
      "|security[_-]?code|session[_-]?id|card[_-]?no|cc[_-]?num|credential|signature|pass|"
      "cvc|cvv|key|pan|pwd|sig|cc";
  EXPECT_EQ(privacy::sensitive_name_alternation(), expected);
}

TEST(PrivacyText, RedactsCredentialsAndCardNumbers) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      // Auth schemes, then the assignment pass takes the scheme word as the header's value.
      {"Authorization: Bearer abc.def-123", "Authorization: [REDACTED] [REDACTED]"},
      {"bearer abcdef", "bearer [REDACTED]"},
      {"Digest username=\"u\", realm=\"r\"\nnext line", "Digest [REDACTED]\nnext line"},
      {"Basic\u00A0dXNlcjpwdw==", "Basic [REDACTED]"},
      // Assignments.
      {"token=abc123&x=1", "token=[REDACTED]&x=1"},
      {"password = 'a b'", "password = [REDACTED]"},
      {"x api_key: \"q w\" y", "x api_key: [REDACTED] y"},
      {"{\"password\":\"hunter2\"}", "{\"password\":\"hunter2\"}"},
      {"password-=x", "password-=x"},
      // The name and the separator are kept as written, non-ASCII spaces and case folding included.
      {"token\u00A0=\u2003abc", "token\u00A0=\u2003[REDACTED]"},
      {"password==x", "password=[REDACTED]"},
      {"\u017Fecret :\t\"a b\"", "\u017Fecret :\t[REDACTED]"},
      {"ba\u017Fic abcdef", "ba\u017Fic [REDACTED]"},
      {"monkey=banana", "monkey=banana"},
      // The name is the run before the separator: a term anywhere in it, or an exact one ending it.
      {"my_secret_value : x", "my_secret_value : [REDACTED]"},
      {"session-ID:\tabc", "session-ID:\t[REDACTED]"},
      {"x-pwd=1", "x-pwd=[REDACTED]"},
      {"X_PWD=1", "X_PWD=1"},
      {"http://127.0.0.1:8080/a.b.c?n=1&sig=abc", "http://127.0.0.1:8080/a.b.c?n=1&sig=[REDACTED]"},
      {"http://127.0.0.1:8080/a.b.c?n=1", "http://127.0.0.1:8080/a.b.c?n=1"},
      // XML elements, whole, in any case and across lines.
      {"<a><Password>s3cret</PASSWORD></a>", "<a>[REDACTED]</a>"},
      {"<token kind=\"x\">a\nb</token>", "[REDACTED]"},
      // JSON web tokens.
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0 end",
       "jwt [REDACTED] end"},
      {"host.example.com.aaaaaaaaaa.bbbbbbbbbb.cccccccccc/x", "host.example.com.[REDACTED]/x"},
      {"aaaaaaaaaa.bbbbbbbbb.cccccccccc", "aaaaaaaaaa.bbbbbbbbb.cccccccccc"},
      {"aaaaaaaaaa..bbbbbbbbbb.cccccccccc", "aaaaaaaaaa..bbbbbbbbbb.cccccccccc"},
      {"aaaaaaaaaa.bbbbbbbbbb.", "aaaaaaaaaa.bbbbbbbbbb."},
      // Card numbers.
      {"4111 1111 1111 1111", "[REDACTED]"},
      {"card 4111-1111-1111-1111 - ok", "card [REDACTED] - ok"},
      {"0000000000000000", "0000000000000000"},
      {"4111 1111 1111 1112", "411[REDACTED]"},
      {"411111111111", "411111111111"},
      // Non-ASCII neighbours: the word boundary is Unicode-aware.
      {"épassword=x", "épassword=x"},
      {"é password=x", "é password=[REDACTED]"},
      {"ключ password: x", "ключ password: [REDACTED]"},
      {"令token=abc", "令token=abc"},
      {"password=héllo wörld", "password=[REDACTED] wörld"},
      {"日本Bearer abcdef", "日本Bearer abcdef"},
      {"→Bearer abcdef", "→Bearer [REDACTED]"},
      {"éaaaaaaaaaa.bbbbbbbbbb.cccccccccc", "éaaaaaaaaaa.bbbbbbbbbb.cccccccccc"},
      {"aaaaaaaaaa.bbbbbbbbbb.ccccccccccé", "aaaaaaaaaa.bbbbbbbbbb.ccccccccccé"},
      {"aaaaaaaaaa.bbbbbbbbbb.cccccccccc-dé", "[REDACTED]dé"},
      {"«aaaaaaaaaa.bbbbbbbbbb.cccccccccc»", "«[REDACTED]»"},
      {"№4111111111111111é", "№[REDACTED]é"},
      {"plain text, nothing here", "plain text, nothing here"},
  };
  for (const Case& c : cases) {
    const privacy::RedactedText out = privacy::redact_text(c.input);
    EXPECT_EQ(out.text, c.expected) << c.input;
    EXPECT_EQ(out.changed, c.input != c.expected) << c.input;
  }
}

TEST(PrivacyUrl, CredentialsQueryAndFreeText) {
  struct Case {
    std::string_view url;
    std::string_view expected;
  };
  const Case cases[] = {
      {"https://alice:s3cret@example.com/p?access_token=abc&q=1",
       "https://REDACTED:REDACTED@example.com/p?access_token=[REDACTED]&q=1"},
      {"https://example.com/?pass.word=x", "https://example.com/?pass.word=%5BREDACTED%5D"},
      {"https://bob@example.com/", "https://REDACTED@example.com/"},
      {"https://example.com/a?flag&&b=c+d#frag", "https://example.com/a?flag=&b=c+d#frag"},
      {"https://example.com/a?", "https://example.com/a?"},
      {"not a url token=abc", "not a url token=[REDACTED]"},
  };
  for (const Case& c : cases) EXPECT_EQ(privacy::maybe_redact_url(c.url, true), c.expected) << c.url;
  EXPECT_EQ(privacy::maybe_redact_url("https://alice:s3cret@example.com/?token=1", false),
            "https://alice:s3cret@example.com/?token=1");
}

TEST(PrivacyHeaders, HeaderRule) {
  EXPECT_EQ(privacy::redact_header_value("Authorization", "Bearer abc", true), "[REDACTED]");
  EXPECT_EQ(privacy::redact_header_value("X-Note", "Bearer abcdef", true), "Bearer [REDACTED]");
  EXPECT_EQ(privacy::redact_header_value("Accept", "text/html", true), "text/html");
  EXPECT_EQ(privacy::redact_header_value("Authorization", "Bearer abc", false), "Bearer abc");
}

TEST(PrivacyJson, ValuesByNameTextAndCardNumber) {
  struct Case {
    std::string_view input;
    std::string_view expected;
    bool changed;
  };
  const Case cases[] = {
      {R"({"user":"a","password":null})", R"({"password":"[REDACTED]","user":"a"})", true},
      {R"({"token":"[REDACTED]"})", R"({"token":"[REDACTED]"})", false},
      {R"([{"apiKey":{"x":1}},"Bearer abcdef"])", R"([{"apiKey":"[REDACTED]"},"Bearer [REDACTED]"])", true},
      {R"({"n":4111111111111111,"m":-4111111111111111,"f":4111111111111111.5})",
       R"({"f":4111111111111111.5,"m":-4111111111111111,"n":"[REDACTED]"})", true},
      {R"({"a":[1,true,null]})", R"({"a":[1,true,null]})", false},
  };
  for (const Case& c : cases) {
    nlohmann::json value = nlohmann::json::parse(c.input);
    EXPECT_EQ(privacy::redact_json_value(value), c.changed) << c.input;
    EXPECT_EQ(value, nlohmann::json::parse(c.expected)) << c.input;
  }
}

struct BodyCase {
  std::string name;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  std::size_t limit;
  bool hide;
  std::optional<privacy::CapturedBody> expected;
};

// The expected byte length is always the stored body's size; the loop fills it in.
privacy::CapturedBody text_body(std::string data, bool truncated, bool redacted) {
  return {std::move(data), CapturedBodyEncoding::Utf8, 0, truncated, redacted};
}

privacy::CapturedBody omitted() {
  return {std::nullopt, CapturedBodyEncoding::Omitted, 0, true, true};
}

TEST(PrivacyBody, BoundedAndRedactedBodies) {
  const std::string big(5'000'000, 'a');
  const std::string form = "application/x-www-form-urlencoded";
  const std::vector<BodyCase> cases = {
      {"no body", std::nullopt, std::nullopt, 100, true, std::nullopt},
      {"limit zero", "x", std::nullopt, 0, true, std::nullopt},
      {"json by type", R"({"user":"a","password":null})", "application/json; charset=utf-8", 1000, true,
       text_body(R"({"password":"[REDACTED]","user":"a"})", false, true)},
      // Sorted keys, the last of a repeated key wins: the first "note" would have been redacted.
      {"json by first char, duplicate keys", R"(  {"note":"4111111111111111","note":"plain","secret":"s"})",
       std::nullopt, 1000, true, text_body(R"({"note":"plain","secret":"[REDACTED]"})", false, true)},
      {"json already redacted", R"({"token":"[REDACTED]"})", "application/vnd.x+json", 1000, true,
       text_body(R"({"token":"[REDACTED]"})", false, false)},
      {"json that does not parse falls to text", "{token=abc", "application/json", 1000, true,
       text_body("{token=[REDACTED]", false, true)},
      {"form with a sensitive field", "user=alice&pass=hunter2", form, 1000, true,
       text_body("user=alice&pass=%5BREDACTED%5D", false, true)},
      {"form without one", "user=alice", " Application/X-WWW-Form-Urlencoded ; q=1", 1000, true,
       text_body("user=alice", false, false)},
      {"form with a card number", "note=4111111111111111&x=a+b", form, 1000, true,
       text_body("note=%5BREDACTED%5D&x=a+b", false, true)},
      {"multipart withheld", "--b\r\npassword\r\n--b--", " Multipart/Form-Data; boundary=b", 1000, true,
       omitted()},
      {"large withheld", big, "text/plain", 1000, true, omitted()},
      {"not utf-8 withheld", std::string("\xff\xfe", 2), std::nullopt, 1000, true, omitted()},
      {"not utf-8 without privacy", std::string("\xff\xfe\x01", 3), std::nullopt, 2, false,
       privacy::CapturedBody{"//4=", CapturedBodyEncoding::Base64, 0, true, false}},
      {"cut at a character boundary", "h\xc3\xa9llo", std::nullopt, 2, false, text_body("h", true, false)},
      {"limit below the first character", "\xc3\xa9", std::nullopt, 1, true, text_body("", true, false)},
      // Redaction sees the whole body: cut first, eight digits of the card would show.
      {"redacted before the cut", "4111111111111111", "text/plain", 8, true,
       text_body("[REDACTE", true, true)},
      {"privacy off leaves secrets", "password=x", std::nullopt, 100, false,
       text_body("password=x", false, false)},
  };
  for (const BodyCase& c : cases) {
    const auto body = c.body ? std::optional<std::string_view>(*c.body) : std::nullopt;
    const auto type = c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
    auto expected = c.expected;
    if (expected) expected->byte_length = c.body->size();
    EXPECT_EQ(privacy::captured_body(body, type, c.limit, c.hide), expected) << c.name;
  }
}

TEST(PrivacyBody, DeeplyNestedJsonIsRedactedWithoutRecursion) {
  constexpr std::size_t kDepth = 200'000;
  const std::string body = std::string(kDepth, '[') + R"({"token":"t"})" + std::string(kDepth, ']');
  const auto captured = privacy::captured_body(body, "application/json", 64, true);
  ASSERT_TRUE(captured && captured->data);
  EXPECT_TRUE(captured->redacted);
  EXPECT_TRUE(captured->truncated);
  EXPECT_EQ(*captured->data, std::string(64, '['));
}

TEST(PrivacyBody, WritesTheRecordKeys) {
  const auto body = privacy::captured_body(std::string_view("\xff", 1), std::nullopt, 10, true);
  ASSERT_TRUE(body);
  EXPECT_EQ(corvane::models::json_form::write_compact(*body),
            R"({"encoding":"omitted","byteLength":1,"truncated":true,"redacted":true})");
}

QueryRuleOrGroup text_rule(FilterValue value, bool muted = false) {
  QueryRule r;
  r.id = "r";
  r.operator_name = "contains";
  r.value = std::move(value);
  r.muted = muted;
  return {r};
}

TEST(PrivacyQuery, TextsOfNestedAndMutedRules) {
  QueryRuleGroup inner;
  inner.muted = true;
  inner.rules.push_back(text_rule({std::vector<std::string>{"plain", "token=abc"}}, true));
  inner.rules.push_back(text_rule({FilterValue::StringRange{"password=a", "b"}}));
  QueryRuleGroup query;
  query.rules.push_back(text_rule({std::string("Bearer abcdef")}));
  query.rules.push_back(text_rule({4111111111111111.0}));
  query.rules.push_back({inner});
  EXPECT_FALSE(privacy::query_carries_redaction(query));

  privacy::for_each_text(query);
  const auto& rules = query.rules;
  EXPECT_EQ(std::get<std::string>(std::get<QueryRule>(rules[0].value).value.value), "Bearer [REDACTED]");
  EXPECT_EQ(std::get<double>(std::get<QueryRule>(rules[1].value).value.value), 4111111111111111.0);
  const auto& nested = std::get<QueryRuleGroup>(rules[2].value).rules;
  EXPECT_EQ(std::get<std::vector<std::string>>(std::get<QueryRule>(nested[0].value).value.value),
            (std::vector<std::string>{"plain", "token=[REDACTED]"}));
  EXPECT_EQ(std::get<FilterValue::StringRange>(std::get<QueryRule>(nested[1].value).value.value),
            (FilterValue::StringRange{"password=[REDACTED]", "b"}));
  EXPECT_TRUE(privacy::query_carries_redaction(query));

  QueryRuleGroup only_muted;
  only_muted.rules.push_back({inner});
  std::get<QueryRuleGroup>(only_muted.rules[0].value)
      .rules.push_back(text_rule({std::string("x [REDACTED]")}, true));
  EXPECT_TRUE(privacy::query_carries_redaction(only_muted));
}

// What an export of a captured exchange passes through: no fixture secret may survive.
TEST(PrivacyFixture, SanitisedExchangeCarriesNoSecret) {
  const std::vector<std::string> secrets = {
      "s3cr3t-bearer-value", "sid-cookie-value", "q-token-value",    "url-user",
      "url-pass-value",      "json-pass-value",  "4242424242424242", "set-cookie-value"};
  std::string shown;
  shown += privacy::maybe_redact_url(
      "https://url-user:url-pass-value@api.example.com/v1/orders?token=q-token-value&page=2", true);
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"Authorization", "Bearer s3cr3t-bearer-value"},
      {"Cookie", "sid=sid-cookie-value; theme=dark"},
      {"Set-Cookie", "sid=set-cookie-value; Path=/; HttpOnly"},
      {"X-Forwarded-Auth", "Bearer s3cr3t-bearer-value"},
  };
  for (const auto& [name, value] : headers) shown += privacy::redact_header_value(name, value, true);
  const std::string json =
      R"({"user":"bob","password":"json-pass-value","card":{"number":"4242 4242 4242 4242"}})";
  const std::string text = "paid with 4242424242424242 today";
  for (const auto& [body, type] : {std::pair{json, "application/json"}, std::pair{text, "text/plain"}}) {
    const auto captured = privacy::captured_body(body, type, 65536, true);
    ASSERT_TRUE(captured && captured->data);
    EXPECT_TRUE(captured->redacted);
    shown += *captured->data;
  }
  for (const std::string& secret : secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  EXPECT_NE(shown.find("api.example.com/v1/orders"), std::string::npos);
  EXPECT_NE(shown.find("page=2"), std::string::npos);
  EXPECT_NE(shown.find("\"user\":\"bob\""), std::string::npos);
}

}  // namespace
