// Request and response runs: the map a script sees, and the fields that come back changed.

#include "script/mapping.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::script {
namespace {

models::Bytes bytes(std::string_view s) {
  return models::Bytes(s.begin(), s.end());
}

class ScriptMappingTest : public ::testing::Test {
 protected:
  ScriptRuleCompiled compile(const std::string& script) {
    auto r = runner_.compile({"id", "Rule", script});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ScriptRuleCompiled{});
  }

  // Runs `body` (statements on `req`) as an argument-style on_request.
  std::pair<std::vector<ScriptLogEntry>, std::optional<RequestScriptOutput>> request(
      const std::string& body, std::string_view url = "http://example.com/a",
      const HeaderList& headers = {{"Host", "example.com"}},
      std::optional<models::Bytes> payload = std::nullopt) {
    auto rule = compile("fn on_request(req) { " + body + " req }");
    std::optional<std::span<const uint8_t>> span;
    if (payload) span = std::span<const uint8_t>(*payload);
    return runner_.run_request(rule, "GET", url, headers, span);
  }

  std::optional<std::string> url_after(const std::string& body, std::string_view url) {
    auto [log, out] = request(body, url);
    EXPECT_TRUE(out.has_value()) << body;
    return out ? out->url : std::nullopt;
  }

  ScriptRunner runner_{nullptr};
};

TEST_F(ScriptMappingTest, TheRequestMapHoldsEveryPart) {
  auto rule = compile("fn on_request(req) { print(req.to_json()); req }");
  HeaderList headers = {{"Accept", "text/html"}, {"X-Id", "7"}, {"accept", "*/*"}};
  models::Bytes body = bytes("hé");
  auto [log, out] =
      runner_.run_request(rule, "POST", "HTTPS://User@Example.COM:8443/p%20q/./r?a=1&b=x+y&a=2#frag", headers,
                          std::span<const uint8_t>(body));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(
      log[0].message,
      "{\"body\":\"hé\",\"headers\":{\"accept\":\"text/html, */*\",\"x-id\":\"7\"},\"host\":\"example.com\","
      "\"method\":\"POST\",\"path\":\"/p%20q/r\",\"port\":8443,\"query\":{\"a\":\"1\",\"b\":\"x y\"},"
      "\"scheme\":\"https\",\"url\":\"HTTPS://User@Example.COM:8443/p%20q/./r?a=1&b=x+y&a=2#frag\"}");
}

TEST_F(ScriptMappingTest, PortsDefaultByScheme) {
  auto rule = compile("fn on_request(req) { print(req.port); req }");
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/", "80"}, {"https://h/", "443"}, {"ws://h/", "80"},          {"wss://h/", "443"},
      {"ftp://h/", "21"},  {"foo://h/", "0"},     {"http://h:8080/", "8080"}, {"https://[::1]:443/", "443"},
  };
  for (const auto& [url, port] : cases) {
    auto [log, out] = runner_.run_request(rule, "GET", url, {}, std::nullopt);
    ASSERT_EQ(log.size(), 1u) << url;
    EXPECT_EQ(log[0].message, port) << url;
  }
}

TEST_F(ScriptMappingTest, HostAndPathAreTheUrlParsersOwn) {
  auto rule = compile("fn on_request(req) { print(req.host + \" \" + req.path); req }");
  const std::pair<const char*, const char*> cases[] = {
      {"http://0x7f.1/a", "127.0.0.1 /a"},
      {"https://B\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example /"},
  };
  for (const auto& [url, seen] : cases) {
    auto [log, out] = runner_.run_request(rule, "GET", url, {}, std::nullopt);
    ASSERT_EQ(log.size(), 1u) << url;
    EXPECT_EQ(log[0].message, seen) << url;
  }
}

TEST_F(ScriptMappingTest, AnUntouchedMapChangesNothing) {
  HeaderList headers = {{"HOST", "example.com"}, {"Accept", "a"}, {"accept", "b"}, {"X-Y", "1"}};
  auto [log, out] = request("", "http://example.com/a?a=x%20y&b=2", headers, bytes("{\"ok\": \"é\"}"));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->method || out->url || out->headers || out->body);
}

TEST_F(ScriptMappingTest, UrlChanges) {
  const struct {
    const char* body;
    const char* url;
    std::optional<std::string> expected;
  } cases[] = {
      {"req.url = \"http://other/x\"; req.host = \"ignored\";", "http://example.com/a", "http://other/x"},
      {"req.path = \"b\";", "http://example.com/a", "http://example.com:80/b"},
      {"req.path = \"/b\";", "http://example.com/a?q=1", "http://example.com:80/b?q=1"},
      {"req.scheme = \"https\";", "http://example.com/a", "https://example.com:443/a"},
      {"req.scheme = \"https\"; req.port = 8443;", "http://example.com/a", "https://example.com:8443/a"},
      {"req.scheme = \"gopher\";", "http://example.com/a", "gopher://example.com/a"},
      {"req.port = \"8080\";", "http://example.com/a", std::nullopt},
      {"req.port = 80;", "http://example.com/a", std::nullopt},
      {"req.host = \"\"; req.path = \"\";", "http://example.com/a", std::nullopt},
      {"req.query.b = 1; req.query.a = \"x y\";", "http://example.com/a",
       "http://example.com:80/a?a=x%20y&b=1"},
      {"req.query[\"k k\"] = \"v&v\";", "http://example.com/a", "http://example.com:80/a?k k=v%26v"},
      {"req.query = #{};", "http://example.com/a?x=1", "http://example.com:80/a"},
      {"req.query = \"x=2\";", "http://example.com/a?x=1", std::nullopt},
      {"req.query.x = \"1\";", "http://example.com/a?x=1", std::nullopt},
      {"req.query.y = \"2\";", "http://example.com/a?x=1", "http://example.com:80/a?x=1&y=2"},
      // A query the map cannot carry exactly stays as it was when the script leaves the map alone.
      {"", "http://example.com/a?b=1&a=2&a=3", std::nullopt},
      {"req.host = \"Example.COM\";", "http://example.com/a", "http://Example.COM:80/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_after(c.body, c.url), c.expected) << c.body << " on " << c.url;
}

TEST_F(ScriptMappingTest, MethodChangesWhenItDiffers) {
  auto [log, out] = request("req.method = \"POST\";");
  EXPECT_EQ(out->method, "POST");
  std::tie(log, out) = request("req.method = \"GET\";");
  EXPECT_FALSE(out->method.has_value());
}

TEST_F(ScriptMappingTest, Headers) {
  HeaderList received = {{"Host", "example.com"}, {"Accept", "a"}, {"accept", "b"}};
  auto [log, out] = request("print(req.headers.accept); req.headers[\"X-New\"] = 1;", "http://e/", received);
  EXPECT_EQ(log[0].message, "a, b");
  EXPECT_EQ(out->headers, (HeaderList{{"X-New", "1"}, {"accept", "a, b"}, {"host", "example.com"}}));

  std::tie(log, out) = request(
      "req.headers = [[\"b\", \"1\"], [\"A\", \"2\"], [\"b\", \"3\"], [\"bad\"], 5];", "http://e/", received);
  EXPECT_EQ(out->headers, (HeaderList{{"b", "1"}, {"A", "2"}, {"b", "3"}}));

  std::tie(log, out) = request("req.headers.remove(\"accept\");", "http://e/", received);
  EXPECT_EQ(out->headers, (HeaderList{{"host", "example.com"}}));

  std::tie(log, out) = request("req.headers = \"none\";", "http://e/", received);
  EXPECT_FALSE(out->headers.has_value());
}

TEST(ScriptHeaders, EqualityIgnoresNameCaseAndOrderButNotValueOrder) {
  HeaderList a = {{"Accept", "x"}, {"Host", "h"}, {"accept", "y"}};
  EXPECT_TRUE(headers_equal(a, {{"host", "h"}, {"ACCEPT", "x, y"}}));
  EXPECT_FALSE(headers_equal(a, {{"host", "h"}, {"accept", "y, x"}}));
  EXPECT_FALSE(headers_equal(a, {{"host", "h"}}));
  EXPECT_EQ(canonical_headers(a), (HeaderList{{"accept", "x, y"}, {"host", "h"}}));
}

TEST_F(ScriptMappingTest, Body) {
  auto [log, out] = request("req.body = \"new é\";", "http://e/", {}, bytes("old"));
  EXPECT_EQ(out->body, bytes("new é"));
  std::tie(log, out) = request("req.body = \"\";", "http://e/", {}, std::nullopt);
  EXPECT_FALSE(out->body.has_value());
  std::tie(log, out) = request("req.body += \"!\";", "http://e/", {}, std::nullopt);
  EXPECT_EQ(out->body, bytes("!"));
}

TEST_F(ScriptMappingTest, ABinaryBodyTheScriptLeavesAloneIsNotCorrupted) {
  models::Bytes binary = {0x89, 'P', 'N', 'G', 0xFF, 0x00, 0xC3};
  auto [log, out] = request("req.headers[\"x-seen\"] = req.body.len();", "http://e/", {}, binary);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->body.has_value());
  EXPECT_EQ(out->headers, (HeaderList{{"x-seen", "7"}}));
  // Replacing it still works.
  std::tie(log, out) = request("req.body = \"text\";", "http://e/", {}, binary);
  EXPECT_EQ(out->body, bytes("text"));
}

TEST_F(ScriptMappingTest, NoOutputWhenTheScriptCannotRun) {
  auto printing = compile("fn on_request(req) { print(\"ran\"); req }");
  for (const char* url : {"/relative", "http://", "http://h:99999/", "not a url"}) {
    auto [log, out] = runner_.run_request(printing, "GET", url, {}, std::nullopt);
    EXPECT_TRUE(log.empty()) << url;
    EXPECT_FALSE(out.has_value()) << url;
  }
  auto no_entry = compile("fn on_request(a, b) { a }");
  auto [log, out] = runner_.run_request(no_entry, "GET", "http://e/", {}, std::nullopt);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(out.has_value());
  std::tie(log, out) = request("return 1;");
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(ScriptMappingTest, ResponseStatusHeadersAndBody) {
  auto run = [&](const std::string& script) {
    auto rule = compile(script);
    models::Bytes body = bytes("{\"a\":1}");
    return runner_.run_response(rule, 200, {{"Content-Type", "application/json"}},
                                std::span<const uint8_t>(body));
  };
  const std::pair<const char*, std::optional<uint16_t>> status_cases[] = {
      {"res.status = 404;", 404},
      {"res.status = 200;", std::nullopt},
      {"res.status = \"404\";", std::nullopt},
      {"res.status = -1;", std::nullopt},
      {"res.status = 70000;", std::nullopt},
      {"res.status = 0;", 0},
  };
  for (const auto& [body, expected] : status_cases) {
    auto [log, out] = run(std::string("fn on_response(res) { ") + body + " res }");
    ASSERT_TRUE(out.has_value()) << body;
    EXPECT_EQ(out->status, expected) << body;
  }
  auto [log, out] =
      run("fn on_response() { let data = parse_json(this.body); data.a += 1; this.body = data.to_json(); "
          "this.headers[\"x-patched\"] = \"yes\"; }");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->body, bytes("{\"a\":2}"));
  EXPECT_EQ(out->headers, (HeaderList{{"content-type", "application/json"}, {"x-patched", "yes"}}));
  EXPECT_FALSE(out->status.has_value());
}

TEST(ScriptMappingHelpers, UrlEncode) {
  EXPECT_EQ(url_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(url_encode("a b&c=d/é+"), "a%20b%26c%3Dd%2F%C3%A9%2B");
}

TEST(ScriptMappingHelpers, LossyUtf8ReplacesEachBadSequence) {
  EXPECT_EQ(lossy_utf8("ok é"), "ok é");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates are not UTF-8
}

TEST(ScriptMappingHelpers, DynamicToString) {
  EXPECT_EQ(dynamic_to_string(Value::string("x")), "x");
  EXPECT_EQ(dynamic_to_string(Value::integer(42)), "42");
  EXPECT_EQ(dynamic_to_string(Value::shared(Value::string("s"))), "s");
  EXPECT_EQ(dynamic_to_string(Value()), "");
}

}  // namespace
}  // namespace corvane::script
