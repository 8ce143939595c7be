// The refusal texts users see for URL patterns and map-local rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/limits.h"
#include "rules/engine.h"
#include "rules/glob.h"

namespace corvane::rules {
namespace {

using models::MapLocalRule;
using models::MapLocalSourceType;

TEST(ValidateUrlPattern, EmbedsThePatternAndTheCompilerMessage) {
  EXPECT_TRUE(RuleEngine::validate_url_pattern("https://example.com/**"));
  EXPECT_EQ(
      RuleEngine::validate_url_pattern("https://example.com/***").error(),
      "Invalid glob pattern 'https://example.com/***': Pattern syntax error near position 22: wildcards "
      "are either regular `*` or recursive `**`");
  EXPECT_EQ(RuleEngine::validate_url_pattern("x[").error(),
            "Invalid glob pattern 'x[': Pattern syntax error near position 1: invalid range pattern");
}

// A pattern past the limit is refused by its length alone, and the text does not repeat it.
TEST(ValidateUrlPattern, RefusesAPatternPastTheLengthLimit) {
  const size_t limit = base::kRuleLimits.url_pattern_bytes;
  std::string longest = "https://example.com/";
  while (longest.size() + 2 <= limit) longest += "*a";
  longest.resize(limit, 'a');
  EXPECT_TRUE(RuleEngine::validate_url_pattern(longest));
  EXPECT_EQ(RuleEngine::validate_url_pattern(longest + "a").error(),
            "URL pattern must be at most 8192 bytes, got 8193");
  // Refused before it is read: not even its syntax error is reported.
  EXPECT_EQ(RuleEngine::validate_url_pattern(std::string(1'000'000, '[')).error(),
            "URL pattern must be at most 8192 bytes, got 1000000");
  EXPECT_FALSE(GlobPattern::compile(longest + "a"));
}

MapLocalRule valid_rule() {
  MapLocalRule rule;
  rule.common.id = "m";
  rule.common.url_pattern = "https://example.com/*";
  rule.source_type = MapLocalSourceType::LocalFile;
  rule.local_path = "/tmp/answer.json";
  return rule;
}

struct MapLocalCase {
  std::string what;
  std::function<void(MapLocalRule&)> change;
  std::string error;  // empty: accepted
};

TEST(ValidateMapLocalRule, FirstFailingCheckGivesItsText) {
  using models::MapLocalCondition;
  using models::MapLocalHeader;
  using models::MapLocalMatch;
  const auto header = [](std::string name, std::string value) {
    return [=](MapLocalRule& r) { r.response_headers = {MapLocalHeader{name, value}}; };
  };
  const auto remote = [](std::optional<std::string> url) {
    return [=](MapLocalRule& r) {
      r.source_type = MapLocalSourceType::RemoteUrl;
      r.remote_url = url;
    };
  };
  const MapLocalCase cases[] = {
      {"valid", [](MapLocalRule&) {}, ""},
      {"bad glob first",
       [](MapLocalRule& r) {
         r.common.url_pattern = "[";
         r.local_path = "";
       },
       "Invalid glob pattern '[': Pattern syntax error near position 0: invalid range pattern"},
      {"blank path", [](MapLocalRule& r) { r.local_path = " \t"; },
       "Map Local local file path cannot be empty"},
      // The file read would stop at the NUL and serve /etc/passwd.
      {"path with a NUL", [](MapLocalRule& r) { r.local_path = std::string("/etc/passwd\0.json", 17); },
       "Map Local local file path must not contain control characters: \"/etc/passwd\\u{0}.json\""},
      {"no remote url", remote(std::nullopt), "Map Local remote URL cannot be empty"},
      {"blank remote url", remote("   "), "Map Local remote URL cannot be empty"},
      {"relative remote url", remote("/just/a/path"), "Map Local remote URL is invalid"},
      {"ftp remote url", remote("ftp://example.com/x"), "Map Local remote URL must use HTTP or HTTPS"},
      {"https remote url", remote("https://example.com/x"), ""},
      {"inline empty body",
       [](MapLocalRule& r) {
         r.source_type = MapLocalSourceType::Inline;
         r.local_path = "";
       },
       ""},
      {"status 99", [](MapLocalRule& r) { r.status_code = 99; },
       "Map Local status code must be between 100 and 599, got 99"},
      {"status 600", [](MapLocalRule& r) { r.status_code = 600; },
       "Map Local status code must be between 100 and 599, got 600"},
      {"status 100", [](MapLocalRule& r) { r.status_code = 100; }, ""},
      {"status 599", [](MapLocalRule& r) { r.status_code = 599; }, ""},
      {"empty header value", header("X-Test", ""), ""},
      {"blank header name", header("  ", "v"), "Map Local response header name cannot be empty"},
      {"header name with space", header(" X-Test", "v"),
       "Map Local response header name is invalid:  X-Test"},
      {"header name with colon", header("X:Y", "v"), "Map Local response header name is invalid: X:Y"},
      {"header value with LF", header("X-Test", "a\nb"),
       "Map Local response header value is invalid: X-Test"},
      {"header value with DEL", header("X-Test", "a\x7f"),
       "Map Local response header value is invalid: X-Test"},
      {"header value with tab and UTF-8", header("X-Test", "a\tb \xC3\xA9"), ""},
      {"blank query condition name",
       [](MapLocalRule& r) { r.match = MapLocalMatch{.query_params = {MapLocalCondition{.name = " "}}}; },
       "Map Local match condition name cannot be empty"},
      {"blank header condition name",
       [](MapLocalRule& r) { r.match = MapLocalMatch{.headers = {MapLocalCondition{.name = ""}}}; },
       "Map Local match condition name cannot be empty"},
      {"empty json path", [](MapLocalRule& r) { r.match = MapLocalMatch{.body_json_path = {{.path = "$"}}}; },
       "JSON path cannot be empty"},
      {"json path empty segment",
       [](MapLocalRule& r) { r.match = MapLocalMatch{.body_json_path = {{.path = "a..b"}}}; },
       "JSON path 'a..b' has an empty segment"},
      {"empty match", [](MapLocalRule& r) { r.match = MapLocalMatch{}; }, ""},
  };
  for (const auto& c : cases) {
    MapLocalRule rule = valid_rule();
    c.change(rule);
    const auto result = RuleEngine::validate_map_local_rule(rule);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

TEST(TryAddMapLocal, ReturnsTheTextWhereThePlainAddStaysSilent) {
  auto engine = RuleEngine::create();
  MapLocalRule rule = valid_rule();
  rule.status_code = 99;
  EXPECT_EQ(engine->add(rule).error(), "Map Local status code must be between 100 and 599, got 99");
  (void)engine->add(rule);
  EXPECT_FALSE(engine->get<models::MapLocalRule>("m"));
  EXPECT_TRUE(engine->add(valid_rule()));
  EXPECT_TRUE(engine->get<models::MapLocalRule>("m"));
}

}  // namespace
}  // namespace corvane::rules
