// The escaper's output formats over the inputs where they part ways: quotes, backslashes, each kind
// of control character, DEL, invalid and unprintable UTF-8. The expected texts are what each
// format's writer produced before they shared one escaper.
#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base::escape {
namespace {

// One table drives the escaper's four string formats: a row holds an input with the exact text
// expected from each, and the loop quotes the input four ways and compares. Two helpers build rows
// whose expected texts are mostly the input itself in plain quotes, which leaves the hand-written
// rows for inputs that need escaping. Two shorter tests add the single-character format and
// appending to a string that already has text.
struct Row {
  const char* name;
  std::string input;
  std::string json;
  std::string error_text;
  std::string json_error_text;
  std::string script_string;
};

// Adds the quotes without escaping, so the expected text does not come from the code under test.
std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// An input every format keeps as it is.
Row kept(const char* name, std::string input) {
  // Built before the return statement moves input out; afterwards it would read a moved-from
  // string.
  const std::string same = in_quotes(input);
  return {name, std::move(input), same, same, same, same};
}

// An input only the error-text format changes (it alone reads UTF-8).
Row only_error_text_changes(const char* name, std::string input, std::string error_text) {
  const std::string same = in_quotes(input);
  return {name, std::move(input), same, std::move(error_text), same, same};
}

TEST(Escape, EachFormatOverTrickyInputs) {
  // U+FFFD in UTF-8. The rows below expect one per undecodable byte: the cut-short E2 82 gives
  // two, the surrogate ED A0 80 three.
  const std::string kFffd = "\xEF\xBF\xBD";
  const Row rows[] = {
      kept("empty", ""),
      kept("plain", "plain"),
      kept("apostrophe", "it's"),
      kept("printable non-ASCII", "\xC3\xA9\xF0\x9F\x98\x80"),
      {"quote", "a\"b", R"("a\"b")", R"("a\"b")", R"("a\"b")", R"("a\"b")"},
      {"backslash", "a\\b", R"("a\\b")", R"("a\\b")", R"("a\\b")", R"("a\\b")"},
      {"named controls", "\n\r\t\b\f\v", R"("\n\r\t\b\f\u000b")", R"("\n\r\t\u{8}\u{c}\u{b}")",
       R"("\n\r\t\u{8}\u{c}\u{b}")", R"("\n\r\t\u{8}\u{c}\u{b}")"},
      {"NUL and other controls", std::string("\0x\x01\x1f", 4), R"("\u0000x\u0001\u001f")",
       R"("\u{0}x\u{1}\u{1f}")", R"("\0x\u{1}\u{1f}")", R"("\0x\u{1}\u{1f}")"},
      {"DEL", "a\x7f", "\"a\x7f\"", R"("a\u{7f}")", R"("a\u{7f}")", "\"a\x7f\""},
      {"escapes between kept stretches", "ab\"cd\\ef\ngh", R"("ab\"cd\\ef\ngh")", R"("ab\"cd\\ef\ngh")",
       R"("ab\"cd\\ef\ngh")", R"("ab\"cd\\ef\ngh")"},
      only_error_text_changes("U+2028", "a\xE2\x80\xA8z", R"("a\u{2028}z")"),
      only_error_text_changes("C1 control", "\xC2\x85", R"("\u{85}")"),
      only_error_text_changes("soft hyphen", "\xC2\xAD", R"("\u{ad}")"),
      only_error_text_changes("byte-order mark", "\xEF\xBB\xBF", R"("\u{feff}")"),
      only_error_text_changes("invalid byte", "\xFF", in_quotes(kFffd)),
      only_error_text_changes("truncated sequence",
                              "\xE2\x82"
                              "A",
                              in_quotes(kFffd + kFffd + "A")),
      only_error_text_changes("overlong form", "\xC0\xAF", in_quotes(kFffd + kFffd)),
      only_error_text_changes("surrogate", "\xED\xA0\x80", in_quotes(kFffd + kFffd + kFffd)),
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quoted(row.input, kJson), row.json);
    EXPECT_EQ(quoted(row.input, kErrorText), row.error_text);
    EXPECT_EQ(quoted(row.input, kJsonErrorText), row.json_error_text);
    EXPECT_EQ(quoted(row.input, kScriptString), row.script_string);
  }
}

TEST(Escape, ScriptCharactersEscapeTheirOwnQuote) {
  // The NUL input is built by count, as the literal would convert to an empty string. Here the
  // single quote gains a backslash and the double quote stays bare, the reverse of the string
  // formats.
  const std::pair<std::string, std::string> rows[] = {
      {"'", R"('\'')"},       {"\"", R"('"')"},   {"\n", R"('\n')"}, {std::string(1, '\0'), R"('\0')"},
      {"\x01", R"('\u{1}')"}, {"\x7f", "'\x7f'"}, {"\\", R"('\\')"}, {"a", "'a'"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(quoted(input, kScriptChar), expected) << expected;
}

TEST(Escape, AppendsAfterWhatIsThere) {
  // The existing x= must survive: the function appends and does not clear its output.
  std::string out = "x=";
  append_quoted(out, "a\tb", kJson);
  EXPECT_EQ(out, R"(x="a\tb")");
}

}  // namespace
}  // namespace corvane::base::escape
