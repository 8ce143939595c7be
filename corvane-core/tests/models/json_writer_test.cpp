// The JSON writer: only the escapes JSON requires, shortest round-trip doubles, the file layout,
// sorted keys for any value, and deep nesting without exhausting the stack.
#include "models/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/number_format.h"
#include "models/json_form.h"

namespace corvane::models {
namespace {

// Starts from an empty string because append_json_string adds to what it is given. It writes the
// surrounding quotes too, which is why the expected texts below carry them.
std::string quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f <>&'", "\"/ \x7f <>&'\""},  // slash, DEL and HTML characters pass through
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 untouched
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},                          // U+2028 is not escaped either
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

TEST(JsonWriter, DoublesUseShortestRoundTripText) {
  // Fixed notation still holds at 1e15, written out in full with ".0", and has given way to an
  // exponent at 1e16. On the small side 0.0001 is fixed and 1e-7 is not. Negative zero keeps its
  // sign; infinity and NaN have no JSON spelling and become null.
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e20, "1.2345e20"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    base::append_json_number(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, PrettyLayoutMatchesFileFormat) {
  const std::map<std::string, std::vector<int>> value = {{"a", {1, 2}}, {"b", {}}};
  EXPECT_EQ(json_form::write_compact(value), R"({"a":[1,2],"b":[]})");
  // The indent is two spaces a level, with no newline at the end. An empty container stays on one
  // line, even as a member.
  EXPECT_EQ(json_form::write_pretty(value), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": []\n}");
  EXPECT_EQ(json_form::write_pretty(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(json_form::write_pretty(std::vector<std::map<std::string, int>>{{}, {{"k", 1}}}),
            "[\n  {},\n  {\n    \"k\": 1\n  }\n]");
}

TEST(JsonWriter, AnyJsonValueIsWrittenWithSortedKeys) {
  // 18446744073709551615 is 2^64 - 1, which fits only an unsigned 64-bit integer, so its digits
  // survive only if the writer handles unsigned numbers apart from signed ones and doubles.
  const auto v = nlohmann::json::parse(R"({"z":null,"a":[true,-3,18446744073709551615,2.5,"x\ny"],"m":{}})");
  EXPECT_EQ(json_form::write_compact(v),
            R"({"a":[true,-3,18446744073709551615,2.5,"x\ny"],"m":{},"z":null})");
}

TEST(JsonWriter, DeeplyNestedValuesDoNotExhaustTheStack) {
  // Deep enough that a writer making one call per level would risk running out of stack.
  constexpr int kDepth = 200'000;
  const auto v = nlohmann::json::parse(std::string(kDepth, '[') + std::string(kDepth, ']'));
  const std::string text = json_form::write_compact(v);
  // One bracket opens and one closes each level with nothing between them, so the length is
  // 400000.
  EXPECT_EQ(text.size(), 2u * kDepth);
  EXPECT_EQ(json_form::write_pretty(nlohmann::json::parse(R"([[],{"a":[1]}])")),
            "[\n  [],\n  {\n    \"a\": [\n      1\n    ]\n  }\n]");
}

}  // namespace
}  // namespace corvane::models
