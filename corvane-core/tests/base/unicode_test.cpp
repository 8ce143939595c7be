// Unicode helpers: lossy UTF-8 decoding by maximal subparts, code point counts, ASCII and full
// lowercasing, white space trimming and splitting, and quoting for error texts.
#include "base/unicode.h"

#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"\xF0\x80\x80", fffd(3)},  // overlong lead: no byte continues it
      {"\xE2\x82"
       "A",
       fffd(1) + "A"},                // truncated, then ASCII
      {"\xED\xA0\x80", fffd(3)},      // surrogate
      {"\xF4\x90\x80\x80", fffd(4)},  // above U+10FFFF
      {"\xC0\xAF", fffd(2)},          // never-valid lead bytes
      {"\xF0\x9F\x98", fffd(1)},      // truncated at the end
      {"\x80\xBF", fffd(2)},          // lone continuations
      {"a\xFF"
       "b\xE2\x82\xAC",
       "a" + kFffd + "b\xE2\x82\xAC"},
      {"\xE0\xA0", fffd(1)},
      {"\xF1\x80\x80\xE1\x80\xC0", fffd(3)},  // the Unicode standard's example, minus its tail
      {"\xF1\x80\x80\xE1\x80\xC0"
       "A",
       fffd(3) + "A"},
  };
  for (const auto& c : cases) {
    const LossyUtf8 decoded = decode_utf8_lossy(c.input);
    EXPECT_EQ(decoded.text(), c.expected) << testing::PrintToString(c.input);
    EXPECT_TRUE(decoded.replaced());
    EXPECT_FALSE(is_valid_utf8(c.input));
    EXPECT_EQ(count_scalar_values(c.input), count_scalar_values(c.expected));
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected);
  }
}

TEST(LossyUtf8, BorrowsValidInput) {
  const std::string valid =
      "plain ascii that is longer than a word, caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBF";
  const LossyUtf8 decoded = decode_utf8_lossy(valid);
  EXPECT_FALSE(decoded.replaced());
  EXPECT_EQ(decoded.text().data(), valid.data());
  EXPECT_TRUE(is_valid_utf8(valid));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_EQ(decode_utf8_lossy("").text(), "");
}

TEST(LossyUtf8, FindsAFaultAfterALongAsciiRun) {
  std::string text(1000, 'x');
  text += "\xC3";
  EXPECT_FALSE(is_valid_utf8(text));
  EXPECT_EQ(decode_utf8_lossy(text).text(), std::string(1000, 'x') + kFffd);
}

TEST(CountScalarValues, CountsCodePointsNotBytes) {
  EXPECT_EQ(count_scalar_values(""), 0u);
  EXPECT_EQ(count_scalar_values("abc"), 3u);
  EXPECT_EQ(count_scalar_values("caf\xC3\xA9"), 4u);
  EXPECT_EQ(count_scalar_values("\xF0\x9F\x98\x80\xE2\x82\xAC"), 2u);
  EXPECT_EQ(count_scalar_values("a\xF0\x80\x80"), 4u);
}

TEST(Lowercase, AsciiOnlyTouchesAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("Content-TYPE: \xC3\x89t\xC3\xA9 [@Z]"), "content-type: \xC3\x89t\xC3\xA9 [@z]");
  EXPECT_TRUE(equals_ignore_ascii_case("WebSocket", "websocket"));
  EXPECT_FALSE(equals_ignore_ascii_case("websocket", "websockets"));
  EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equals_ignore_ascii_case("[", "{"));  // differ by 0x20 but are not letters
}

// The ASCII helpers go eight bytes at a time: every byte, at every place in a word and in the tail,
// folds, compares and counts as it does on its own.
TEST(Lowercase, AsciiHelpersAgreeWithTheByteRuleAtEveryPosition) {
  for (std::size_t length = 1; length <= 19; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        std::string text(length, 'Q');
        text[at] = c;
        std::string expected(length, 'q');
        expected[at] = ascii_lowercase(c);
        ASSERT_EQ(ascii_lowercase(text), expected) << length << " " << at << " " << byte;
        ASSERT_EQ(has_ascii_uppercase(std::string(length, 'q').replace(at, 1, 1, c)), c >= 'A' && c <= 'Z')
            << length << " " << at << " " << byte;
        // The same text with one byte changed: equal only when both bytes fold to the same one.
        for (int other : {byte ^ 0x20, byte ^ 0x01, byte ^ 0x80, byte}) {
          std::string changed(length, 'q');
          changed[at] = static_cast<char>(other);
          ASSERT_EQ(equals_ignore_ascii_case(text, changed),
                    ascii_lowercase(c) == ascii_lowercase(static_cast<char>(other)))
              << length << " " << at << " " << byte << " " << other;
        }
      }
    }
  }
}

TEST(Lowercase, FullUnicodeMapping) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"HeLLo", "hello"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},    // ÉTÉ
      {"\xC3\x9F\xE1\xBA\x9E", "\xC3\x9F\xC3\x9F"},  // ß stays, ẞ becomes ß
      {"\xC4\xB0", "i\xCC\x87"},                     // İ becomes two code points
      {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",
       "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"\xE2\x84\xAA", "k"},                     // Kelvin sign
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"\xE2\x85\xA0", "\xE2\x85\xB0"},          // Roman numeral one
      {"\xC7\x85", "\xC7\x86"},                  // title-case Dž
      // Capital sigma: final after a cased letter, medial inside a word, plain when alone.
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                  // ΟΣ
      {"\xCE\x9F\xCE\xA3\xCE\x9F", "\xCE\xBF\xCF\x83\xCE\xBF"},  // ΟΣΟ
      {"\xCE\xA3", "\xCF\x83"},                                  // Σ
      {"A\xCE\xA3.", "a\xCF\x82."},                              // after an ASCII letter
      {"\xCE\x9F\xCE\xA3 x", "\xCE\xBF\xCF\x82 x"},
      {"\xCE\x9F'\xCE\xA3'", "\xCE\xBF'\xCF\x82'"},  // case-ignorable apostrophes skipped
      {"\xCE\x9F\xCE\xA3'\xCE\x9F", "\xCE\xBF\xCF\x83'\xCE\xBF"},
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // ill-formed bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.input), c.expected) << c.input;
}

TEST(TrimWhiteSpace, TrimsUnicodeSpaceButNotIllFormedBytes) {
  EXPECT_EQ(trim_white_space("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_white_space("\xA0 a"), "\xA0 a");
  EXPECT_EQ(trim_white_space(" \xE3\x80"), "\xE3\x80");
}

TEST(SplitWhiteSpace, SplitsAtUnicodeSpaceRunsOnly) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  HTTP/1.1\t 200\xE2\x80\x83OK \r\n"), (Pieces{"HTTP/1.1", "200", "OK"}));
  EXPECT_EQ(split_white_space(" \xC2\xA0\n"), Pieces{});
  // An ill-formed byte is part of a piece, even one that looks like the tail of a space.
  EXPECT_EQ(split_white_space("a\xA0"
                              "b \xE2\x80"),
            (Pieces{"a\xA0"
                    "b",
                    "\xE2\x80"}));
}

TEST(DebugQuoted, EscapesWhatCouldHideInAnErrorText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain \xC3\xA9", "\"plain \xC3\xA9\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string_view("\0\x1F\x7F", 3), R"("\u{0}\u{1f}\u{7f}")"},
      {"x\xE2\x80\x8By\xEF\xBB\xBF", R"("x\u{200b}y\u{feff}")"},
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(debug_quoted(input), quoted) << quoted;
  // Every ill-formed byte shows as its own U+FFFD.
  EXPECT_EQ(debug_quoted("\xE2\x82"
                         "A\xFF"),
            "\"" + fffd(2) + "A" + kFffd + "\"");
}

}  // namespace
}  // namespace corvane::base
