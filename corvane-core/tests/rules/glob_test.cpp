// URL globs: compile errors with their position and reason, matches over the whole text, and long
// patterns beyond the inline position set.
#include "rules/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::rules {
namespace {

struct CompileCase {
  std::string pattern;
  std::string error;  // empty: compiles
};

TEST(GlobCompile, AcceptsOrRefusesWithThePositionAndReason) {
  const std::string wild = "wildcards are either regular `*` or recursive `**`";
  const std::string recursive = "recursive wildcards must form a single path component";
  const std::string range = "invalid range pattern";
  const auto at = [](int pos, const std::string& why) {
    return "Pattern syntax error near position " + std::to_string(pos) + ": " + why;
  };
  const CompileCase cases[] = {
      {"https://example.com/**", ""},
      {"https://example.com/***", at(22, wild)},
      {"https://**.example.com/*", at(10, recursive)},  // the dot after the run
      {"https://a**/x", at(8, recursive)},              // the letter before the run
      {"**", ""},
      {"**/api/*", ""},
      {"a/**/b", ""},
      {"[", at(0, range)},
      {"x[]", at(1, range)},
      {"x[!]", at(1, range)},
      {"[]]", ""},
      {"[!]]", ""},
      {"[a-z]", ""},
      {"[!", at(0, range)},
      {"a\\b", ""},
      // Positions count characters, not bytes.
      {"h\xC3\xA9llo/***", at(8, wild)},
  };
  for (const auto& c : cases) {
    const auto compiled = GlobPattern::compile(c.pattern);
    if (c.error.empty()) {
      EXPECT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error();
    } else {
      ASSERT_FALSE(compiled.has_value()) << c.pattern;
      EXPECT_EQ(compiled.error(), c.error) << c.pattern;
    }
  }
}

struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};

TEST(GlobMatch, MatchesTheWholeText) {
  const MatchCase cases[] = {
      {"https://example.com/api", "https://example.com/api", true},
      {"https://example.com/api", "https://example.com/api?x=1", false},
      {"https://example.com/api*", "https://example.com/api?x=1", true},
      {"https://example.com/*", "https://example.com/a/b/c", true},  // "*" crosses "/"
      {"https://example.com/*", "https://example.com:443", false},
      {"*://example.com/*", "http://example.com/", true},
      {"https://example.com/?", "https://example.com/x", true},
      {"https://example.com/?", "https://example.com/", false},
      {"https://example.com/?", "https://example.com//", true},  // "?" matches "/"
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "a/x/yb", false},
      {"a/**", "a/", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "", true},
      {"**", "anything/at/all", true},
      {"**/api/*", "https://example.com/api/v1", true},
      {"**/api/*", "https://example.com/apis/v1", false},
      {"**/**/x", "a/b/x", true},
      {"[ab]c", "bc", true},
      {"[ab]c", "cc", false},
      {"[!ab]c", "cc", true},
      {"[!ab]c", "ac", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[?]", "?", true},
      {"a\\b", "a\\b", true},
      {"Example", "example", false},  // case counts
      {"caf\xC3\xA9?", "caf\xC3\xA9!", true},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"*a*a*a*a*a*a*a*a*b", std::string(2000, 'a'), false},  // no exponential backtracking
  };
  for (const auto& c : cases) {
    const auto compiled = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(compiled.has_value()) << c.pattern;
    EXPECT_EQ(compiled->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
    // Past 63 tokens the walk leaves the one-word position set: both must agree.
    const std::string prefix = std::string(70, 'z') + "/";
    const auto longer = GlobPattern::compile(prefix + c.pattern);
    ASSERT_TRUE(longer.has_value()) << c.pattern;
    EXPECT_EQ(longer->matches(prefix + c.text), c.matches) << "long form of " << c.pattern;
  }
}

TEST(GlobMatch, LongPatternsUseMorePositionsThanTheInlineSet) {
  std::string pattern;
  std::string text;
  for (int i = 0; i < 300; ++i) {
    pattern += "*x";
    text += "yx";
  }
  const auto compiled = GlobPattern::compile(pattern);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_TRUE(compiled->matches(text));
  EXPECT_FALSE(compiled->matches(text.substr(2)));
}

}  // namespace
}  // namespace corvane::rules
