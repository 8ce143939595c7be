// URL globs: compile errors with their position and reason, matches over the whole text, long
// patterns, and agreement with the language written as regular expressions.
#include "rules/glob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>

namespace corvane::rules {
namespace {

struct CompileCase {
  std::string pattern;
  std::string error;  // empty: compiles
};

// The full error text is compared, position included, because the engine passes it on inside its
// own message when it refuses a rule.
TEST(GlobCompile, AcceptsOrRefusesWithThePositionAndReason) {
  const std::string wild = "wildcards are either regular `*` or recursive `**`";
  const std::string recursive = "recursive wildcards must form a single path component";
  const std::string range = "invalid range pattern";
  // Builds the expected text from a zero-based position and a reason.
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
      // GoogleTest evaluates the streamed message only when the check fails, and in that case
      // there is an error to read.
      EXPECT_TRUE(compiled.has_value()) << c.pattern << ": " << compiled.error();
    } else {
      // This has to stop the test on failure, since the next line reads an error that a compiled
      // pattern does not have.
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
    // A long plain first part changes nothing.
    const std::string prefix = std::string(70, 'z') + "/";
    const auto longer = GlobPattern::compile(prefix + c.pattern);
    ASSERT_TRUE(longer.has_value()) << c.pattern;
    EXPECT_EQ(longer->matches(prefix + c.text), c.matches) << "long form of " << c.pattern;
  }
}

// The pattern needs 300 separate "x" characters and the text has exactly 300. Cutting off the
// first "yx" leaves 299, so the same pattern must fail.
TEST(GlobMatch, LongPatternsOfManyParts) {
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

// The same texts as a regular expression, written from the language's definition: the oracle the
// matcher is compared against. ASCII patterns only.
std::string as_regex(std::string_view pattern) {
  // Escapes everything except letters and digits, so that a dot or a bracket in a pattern stays
  // literal. The cast is needed because isalnum has undefined behaviour for a negative char.
  const auto quoted = [](char c) {
    std::string out;
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
    return out;
  };
  // "**" followed only by wildcards takes the rest of the text; elsewhere "**/" is any run of whole
  // components.
  const auto only_wildcards = [](std::string_view rest) {
    return rest.find_first_not_of("*/") == std::string_view::npos &&
           std::regex_match(std::string(rest), std::regex("(\\*\\*/?|\\*)*"));
  };
  std::string out;
  // The loop has no step of its own; each branch moves the index past what it has read.
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '?') {
      // A dot in this regular expression syntax does not match line ends, so a class holding both
      // spaces and non-spaces is used to mean any character.
      out += "[\\s\\S]";
      ++i;
    } else if (c == '*') {
      if (pattern.substr(i, 2) != "**") {
        out += "[\\s\\S]*";
        ++i;
        continue;
      }
      i += 2;
      // Relies on the pattern having compiled: after a double star comes either the end or a
      // slash. The check covers the end.
      if (i < pattern.size()) ++i;  // its "/"
      out += only_wildcards(pattern.substr(i)) ? "[\\s\\S]*" : "(?:[\\s\\S]*/)?";
    } else if (c == '[') {
      const bool negated = pattern[i + 1] == '!';
      const size_t first = i + (negated ? 2 : 1);
      // The search starts one past the first member, so a closing bracket in that place is a
      // member. For "[]]" the first member is at 1 and the class closes at 2.
      const size_t close = pattern.find(']', first + 1);
      out += negated ? "[^" : "[";
      for (size_t j = first; j < close;) {
        // A dash forms a range only with a member after it inside the class; a dash in last place
        // is copied as a literal.
        if (j + 2 < close && pattern[j + 1] == '-') {
          out += quoted(pattern[j]) + "-" + quoted(pattern[j + 2]);
          j += 3;
        } else {
          out += quoted(pattern[j++]);
        }
      }
      out += "]";
      i = close + 1;
    } else {
      out += quoted(c);
      ++i;
    }
  }
  return out;
}

TEST(GlobMatch, AgreesWithTheLanguageOnTrickyPatterns) {
  // The long rows sit on either side of a limit. Seventy question marks and a "b" need at least 71
  // characters, so 69 letters and a "b" fail and 70 pass. The pattern with two groups of 70
  // letters needs 142: a text of 143 matches and one of 141 does not.
  const MatchCase cases[] = {
      // "**/" at the end of a pattern, or followed only by "*", takes the rest of the text.
      {"a/**/", "a/b", true},
      {"a/**/", "a/", true},
      {"a/**/", "a", false},
      {"**/", "x", true},
      {"**/*", "", true},
      {"a/**/*", "a/b/c", true},
      // In the middle it takes whole components only.
      {"**/b", "b", true},
      {"**/b", "/b", true},
      {"**/b", "a/b", true},
      {"**/b", "ab", false},
      {"*/**/b", "x/b", true},
      {"*/**/b", "x/y/b", true},
      {"*/**/b", "/b", true},
      {"*/**/b", "xb", false},
      {"x/**/ab/c", "x/ab/ab/c", true},
      {"x/**/ab/c", "x/qab/c", false},
      {"x/**/a/**/b", "x/q/a/r/b", true},
      {"x/**/a/**/b", "x/a/b", true},
      {"x/**/a/**/b", "x/ab", false},
      {"x/**/a/**/b", "x/qa/b", false},
      {"x/**/a/**/b", "x/a/qb", false},
      {"x/**/a?/**/b", "x/a/a//b", true},
      {"**/a*b/**/c", "q/ab/c", true},
      {"**/a*b/**/c", "q/a/b/c", true},
      {"**/a*b/**/c", "q/a/bc", false},
      {"https://h/**/v1/**", "https://h/api/v1/users/7", true},
      {"https://h/**/v1/**", "https://h/api/v2/users/7", false},
      // The leftmost place of a part is not always the one that matches.
      {"*ab*ab", "abab", true},
      {"*ab*ab", "aabab", true},
      {"*ab*ab", "abaab", true},
      {"*ab*ab", "ab", false},
      {"*aa*aa", "aaa", false},
      {"*aa*aa", "aaaa", true},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"*?", "", false},
      {"*?", "x", true},
      {"?*?", "x", false},
      {"*[ab]?[!c]*", "xxbqd", true},
      {"*[ab]?[!c]*", "xxbqc", false},
      {"*[ab]?[!c]", "xxbqcaqd", true},
      // Characters, not bytes: "?" takes a whole character and an ill-formed byte is one of its own.
      {"*\xC3\xA9*", "x\xC3\xA9y", true},
      {"*?\xC3\xA9", "a\xC3\xA9", true},
      {"*?\xC3\xA9", "\xC3\xA9", false},
      {"*\xA9", "\xC3\xA9", false},
      {"*\xA9", "x\xA9", true},
      {"?\xA9", "\xC3\xA9", false},
      {"*\xC3", "a\xC3", true},
      {"*\xC3", "a\xC3\xA9", false},
      {"[!a]", "\xFF", true},
      {"*[\xC3\xA9]", "x\xC3\xA9", true},
      {"*[\xC3\xA0-\xC3\xAF]?", "x\xC3\xA9\xC3\xA9", true},
      {"*[\xC3\xA0-\xC3\xAF]?", "x\xC3\xB0\xC3\xA9", false},
      // Parts longer than a machine word.
      {"*" + std::string(70, '?') + "b", std::string(69, 'a') + "b", false},
      {"*" + std::string(70, '?') + "b", std::string(70, 'a') + "b", true},
      {"*" + std::string(70, '?') + "b*", std::string(200, 'a') + "b" + std::string(5, 'a'), true},
      {"*[ab]" + std::string(80, '?') + "c*", std::string(100, 'x') + "b" + std::string(80, 'y') + "c", true},
      {"*[ab]" + std::string(80, '?') + "c*", std::string(100, 'x') + "b" + std::string(79, 'y') + "c",
       false},
      {"*?" + std::string(70, 'a') + "*?" + std::string(70, 'a'), std::string(143, 'a'), true},
      {"*?" + std::string(70, 'a') + "*?" + std::string(70, 'a'), std::string(141, 'a'), false},
      {"*\xC3\xA9" + std::string(70, '?') + "\xC3\xA9*",
       "a\xC3\xA9" + std::string(70, '\xFF') +
           "\xC3\xA9"
           "b",
       true},
  };
  for (const auto& c : cases) {
    const auto compiled = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(compiled.has_value()) << c.pattern;
    EXPECT_EQ(compiled->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
    // The regular expression works on bytes, while the matcher counts characters, so the two would
    // disagree on a two-byte letter. Only rows in plain ASCII are compared.
    if (std::all_of(c.pattern.begin(), c.pattern.end(), [](char ch) { return ch > 0; }) &&
        std::all_of(c.text.begin(), c.text.end(), [](char ch) { return ch > 0; })) {
      // Checks the oracle against the table's own answer and not against the matcher, so a wrong
      // expectation in a row shows up too.
      EXPECT_EQ(std::regex_match(c.text, std::regex(as_regex(c.pattern))), c.matches)
          << "oracle for " << c.pattern << " vs " << c.text;
    }
  }
}

// Random patterns over a small alphabet against every short text of a few shapes.
TEST(GlobMatch, AgreesWithTheLanguageOnRandomPatterns) {
  // The pieces are joined freely, which also yields patterns the compiler refuses, such as a
  // letter followed by "**".
  const std::string_view pieces[] = {"a", "b", "/", "?", "*", "**/", "**", "[ab]", "[!a]", "[/]", "ab", "a/"};
  const std::string_view letters = "ab/";
  // The seed is fixed, and the standard defines this generator's output, so a failing round can be
  // repeated. Taking remainders avoids the library distributions, whose results may differ between
  // implementations.
  std::mt19937 random(74);
  int compared = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string pattern;
    // Zero to six pieces, so the empty pattern is covered as well.
    const int length = static_cast<int>(random() % 7);
    for (int i = 0; i < length; ++i) pattern += pieces[random() % std::size(pieces)];
    const auto compiled = GlobPattern::compile(pattern);
    // as_regex does no checking of its own and needs a valid pattern, so refused ones are skipped
    // before it is called.
    if (!compiled) continue;
    // Built once per pattern, outside the loop over texts, because constructing a regular
    // expression is costly.
    const std::regex oracle(as_regex(pattern));
    for (int t = 0; t < 40; ++t) {
      std::string text;
      const int text_length = static_cast<int>(random() % 9);
      for (int i = 0; i < text_length; ++i) text += letters[random() % letters.size()];
      // Stops at the first disagreement and prints the pattern and text that caused it.
      ASSERT_EQ(compiled->matches(text), std::regex_match(text, oracle)) << pattern << " vs " << text;
      ++compared;
    }
  }
  // Guards against a test that passes by skipping. With 40 texts per pattern, more than 500 of the
  // 1500 rounds must have produced a pattern that compiles.
  EXPECT_GT(compared, 20000);
}

}  // namespace
}  // namespace corvane::rules
