// Pasted JSON documents: inclusive size and depth limits, the fast pass agreeing with the reader,
// numbers kept as written, key order and repeated keys, and the render layouts.
#include "json_tools/document.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "json_tools/printers.h"

#include <string>

namespace corvane::json_tools {
namespace {

using document::kMaxDepth;
using document::kMaxInputBytes;

// The innermost array is empty, so the bracket depth is exactly the argument: nested(2) is "[[]]".
// A depth of 0 gives an empty string, which is not a document.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Document, SizeLimitIsInclusiveAndComesFirst) {
  // Three bytes are the brackets and the digit, the rest is whitespace, so the text reaches the
  // byte limit exactly with a single level of nesting.
  std::string exact = "[" + std::string(kMaxInputBytes - 3, ' ') + "1]";
  ASSERT_EQ(exact.size(), kMaxInputBytes);
  EXPECT_TRUE(document::parse(exact).has_value());

  // One byte more is refused whatever the text holds, even when it is not JSON at all.
  const std::string over(kMaxInputBytes + 1, '{');
  // The literals pin the limit at 16 MiB, so changing kMaxInputBytes must change this line too. A
  // run of opening braces also breaks the syntax and depth rules, so a size error here shows that
  // the size is checked before either.
  EXPECT_EQ(document::parse(over).error(), JsonToolsError::input_too_large(16777217, 16777216));
}

TEST(Document, DepthLimitIsInclusiveAndIgnoresBracketsInStrings) {
  EXPECT_TRUE(document::parse(nested(kMaxDepth)).has_value());
  EXPECT_EQ(document::parse(nested(kMaxDepth + 1)).error(), JsonToolsError::nesting_too_deep(257, 256));
  // Brackets inside strings, also after an escaped quote, are no nesting.
  const std::string strings = "[\"[[[[\", \"\\\"[[[{{\", " + nested(kMaxDepth - 1) + "]";
  // The outer array is one level and nested(kMaxDepth - 1) fills up the rest, so the text sits
  // right at the limit. One bracket wrongly counted from a string would push it over.
  EXPECT_TRUE(document::parse(strings).has_value());
}

TEST(Document, SyntaxComesBeforeDepth) {
  // A deep document with a syntax error reports the syntax error.
  const std::string deep = std::string(300, '[') + "1,,";
  // The 257th bracket passes the limit long before the second comma is read, so a parser that
  // stopped there would report depth. The depth error has to wait until the syntax is known to be
  // good.
  const auto e = document::parse(deep).error();
  EXPECT_EQ(e.kind, JsonToolsError::Kind::InvalidInput);
}

TEST(Document, InvalidInputCases) {
  struct Case {
    std::string text;
    std::string message;
    std::uint64_t line;
    std::uint64_t column;
  };
  const Case cases[] = {
      {"1 2", "trailing characters", 1, 3},    {"[1]\n  x", "trailing characters", 2, 3},
      {"", "EOF while parsing a value", 1, 0}, {" \n\t ", "EOF while parsing a value", 2, 2},
      {"[1,]", "trailing comma", 1, 4},        {"{\"a\" 1}", "expected `:`", 1, 6},
  };
  for (const Case& c : cases) {
    const auto r = document::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), JsonToolsError::invalid_input(c.message, c.line, c.column)) << c.text;
  }
  EXPECT_TRUE(document::parse("[1] \t\r\n ").has_value());
}

// The one-pass builder accepts exactly what the positioned reader accepts (a text it refuses
// wrongly would fail with no position; one it accepts wrongly would build a broken value), and a
// check without building agrees with the parse.
TEST(Document, TheFastPassAgreesWithTheReader) {
  const std::string long_string = "\"" + std::string(100000, 'x') + "\\n" + std::string(70000, 'y') + "\"";
  // The two headings only sort the list; the loop takes its verdict from JsonReader. The text with
  // a NUL byte gives its length, 5, because a plain literal would be cut at the NUL.
  const std::vector<std::string> texts = {
      // valid
      "0",
      "-0",
      "1.5e+10",
      "-12.25E-3",
      "1e5",
      "123456789012345678901234567890",
      "true",
      "false",
      "null",
      "\"\"",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\uD83D\\uDE00\\u0000\"",
      "\"\xC3\xA9\xF0\x9F\x98\x80\"",
      "[]",
      "{}",
      " [ 1 , { \"a\" : [ ] } ] ",
      "{\"a\":1,\"a\":2}",
      nested(kMaxDepth),
      long_string,
      "[\"\\u" + std::string("dbff\\udfff\"]"),
      "{\"\xE2\x82\xAC\":\"\x7F\"}",
      // invalid
      "",
      " ",
      "01",
      "-",
      "-a",
      "1.",
      "1.e3",
      ".5",
      "1e",
      "1e+",
      "+1",
      "0x1",
      "tru",
      "truex",
      "nul",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":}",
      "{a:1}",
      "{\"a\":1,}",
      "[1 2]",
      "[",
      "]",
      "{",
      "\"abc",
      "\"a\\x\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\uDC00\"",
      "\"\\uD800\"",
      "\"\\uD800\\u0041\"",
      "\"\\uD800x\"",
      std::string("\"a\0b\"", 5),
      "\"\t\"",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\xEF\xBB\xBF[]",
      "[1]]",
      "1 2",
      "[\"a\" \"b\"]",
      nested(kMaxDepth + 1),
      std::string(kMaxDepth + 1, '[') + "1,,",
      long_string.substr(0, long_string.size() - 1),
  };
  for (const std::string& text : texts) {
    // With max_depth 0 the reader judges syntax alone and must accept even nested(kMaxDepth + 1).
    // That is how the branches below tell a document that is too deep from a broken one.
    base::JsonReader reader(text, base::JsonReaderOptions{.max_depth = 0});
    // skip_value reads one value and finish refuses anything after it, as in "1 2". When
    // skip_value fails, finish is not reached here, but calling it later still returns the error.
    const bool reader_ok = reader.skip_value() && reader.finish();
    const auto parsed = document::parse(text);
    const auto checked = document::check(text);
    // check returns the error, if there is one, so an empty result means a valid text. That is the
    // opposite sense of parse, hence the negation.
    EXPECT_EQ(parsed.has_value(), !checked.has_value()) << text;
    if (parsed) {
      EXPECT_TRUE(reader_ok) << text;
      continue;
    }
    EXPECT_EQ(checked, parsed.error()) << text;
    // When the syntax is good and parse still refuses, depth is the only reason left. The text
    // with too many brackets followed by "1,," takes the other branch, because its syntax error
    // wins.
    if (reader_ok) {
      EXPECT_EQ(parsed.error().kind, JsonToolsError::Kind::NestingTooDeep) << text;
    } else {
      EXPECT_EQ(parsed.error(), document::invalid_input(reader.finish().error())) << text;
    }
  }
}

TEST(Document, BuiltValuesAndTheirCopiesOwnTheirTexts) {
  auto v = document::parse(R"({"k":["a\tb",1.50,{"n":null,"t":true}],"s":"\u00e9"})");
  ASSERT_TRUE(v);
  const Value copy = *v;                                   // a whole tree
  const Value element = v->members()[0].value.items()[2];  // one subtree
  // Assigning over v destroys the tree that both copies came from. A copy that only pointed into
  // it would read freed memory in the renders below.
  v = document::parse("[]");                               // the first tree is gone
  EXPECT_EQ(document::render(copy, {}), R"({"k":["a\tb",1.50,{"n":null,"t":true}],"s":"é"})");
  EXPECT_EQ(document::render(element, {}), R"({"n":null,"t":true})");
  const Value made =
      Value::object({Member{"x", copy}, Member{"y", Value::array({Value::number("-0"), element})}});
  EXPECT_EQ(document::render(made, {}),
            R"({"x":{"k":["a\tb",1.50,{"n":null,"t":true}],"s":"é"},"y":[0,{"n":null,"t":true}]})");
}

TEST(Document, InvalidInputCutsTheReadersPositionSuffix) {
  const base::JsonError e{"invalid type: null at line 3 column 4, expected x", 3, 4};
  // The cut runs from " at line" to the end of the message, so ", expected x" goes as well. A
  // message without a position stays whole.
  EXPECT_EQ(document::invalid_input(e).message, "invalid type: null");
  EXPECT_EQ(document::invalid_input({"plain", 1, 1}).message, "plain");
}

TEST(Document, NumbersKeepTheirText) {
  const auto v = document::parse("[1.50, 1234567890123456789012345678901234567890, -0, -0.0, 1E+2, 0.1e-7]");
  ASSERT_TRUE(v);
  // The text is kept as written, trailing zeros and exponent form included, with one exception:
  // the integer -0 becomes 0, while -0.0 keeps its sign.
  EXPECT_EQ(document::render(*v, {}), "[1.50,1234567890123456789012345678901234567890,0,-0.0,1E+2,0.1e-7]");
  EXPECT_EQ(v->items()[0].kind(), ValueKind::Number);
  // The kind follows how the number is written, not its size: forty digits fit no built-in integer
  // type and still make an Integer.
  EXPECT_EQ(v->items()[1].kind(), ValueKind::Integer);
}

TEST(Document, MembersKeepOrderAndARepeatedKeyKeepsItsFirstPlaceWithTheLastValue) {
  const auto v = document::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(document::render(*v, {}), R"({"b":3,"a":2})");
  std::string big = "{";
  // Each pass leaves a trailing comma for the repeated k3 that follows. Of the 41 members written
  // 40 remain, and "last" replaces the value at index 3 instead of being appended.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"last\"}";
  const auto b = document::parse(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 40u);
  EXPECT_EQ(b->find("k3")->text(), "last");
  EXPECT_EQ(b->members()[3].key, "k3");
}

TEST(Document, StringsAreDecoded) {
  const auto v = document::parse(R"(["a\"b\\c\/\n\u00e9\ud83d\ude00", "plain"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items()[0].text(), "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
  // Rendering escapes the quote, the backslash and the newline again, but the slash and the
  // characters beyond ASCII are written as they are, so the output need not match the input's
  // escapes.
  EXPECT_EQ(document::render(*v, {}), "[\"a\\\"b\\\\c/\\n\xC3\xA9\xF0\x9F\x98\x80\",\"plain\"]");
}

TEST(Document, IndentUnitFromOptions) {
  using document::IndentUnit;
  // An empty result means no layout whitespace at all, and minify wins over both other settings.
  EXPECT_EQ(document::indent_unit({.minify = true, .indent = 4, .use_tabs = true}), std::nullopt);
  // The width is held between 1 and 8: 0 is raised to 1, and 9 and 20 are lowered to 8. With tabs
  // the same number counts tabs per level.
  EXPECT_EQ(document::indent_unit({.indent = 0}), (IndentUnit{' ', 1}));
  EXPECT_EQ(document::indent_unit({.indent = 1}), (IndentUnit{' ', 1}));
  EXPECT_EQ(document::indent_unit({.indent = 3}), (IndentUnit{' ', 3}));
  EXPECT_EQ(document::indent_unit({.indent = 9}), (IndentUnit{' ', 8}));
  EXPECT_EQ(document::indent_unit({.indent = 20}), (IndentUnit{' ', 8}));
  EXPECT_EQ(document::indent_unit({.indent = 3, .use_tabs = true}), (IndentUnit{'\t', 3}));
}

TEST(Document, RenderLayouts) {
  const auto v = document::parse(R"( {"b": [1, {}, []], "a": {"x": null, "w": true}, "s": "a b"} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(document::render(*v, document::render_options({.minify = true, .indent = 4, .use_tabs = true})),
            R"({"b":[1,{},[]],"a":{"x":null,"w":true},"s":"a b"})");
  // Empty objects and arrays stay closed on one line, even in an indented layout.
  EXPECT_EQ(
      document::render(*v, document::render_options({.indent = 2})),
      "{\n  \"b\": [\n    1,\n    {},\n    []\n  ],\n  \"a\": {\n    \"x\": null,\n    \"w\": true\n  },\n"
      "  \"s\": \"a b\"\n}");
  // Sorting reaches nested objects too, so w comes before x inside a, while array elements keep
  // their order.
  EXPECT_EQ(document::render(*v, document::render_options({.minify = true, .sort_keys = true})),
            R"({"a":{"w":true,"x":null},"b":[1,{},[]],"s":"a b"})");
  EXPECT_EQ(
      document::render(*v, document::render_options({.indent = 1, .use_tabs = true, .sort_keys = true})),
      "{\n\t\"a\": {\n\t\t\"w\": true,\n\t\t\"x\": null\n\t},\n\t\"b\": [\n\t\t1,\n\t\t{},\n\t\t[]\n\t],\n"
      "\t\"s\": \"a b\"\n}");
}

TEST(Document, RelayoutMatchesRender) {
  // Nothing here is changed by parsing itself, such as a repeated key or -0, so only layout can
  // differ. The punctuation inside the first string would mislead a relayout that lost track of
  // quotes.
  const std::string texts[] = {
      R"({"b":[1,{},[]],"a":{"x":null,"w":[[[]]]},"s":"a, b: [c] {d} \"e\" \\"})",
      "[]",
      "\"x\"",
      "[1,[2,[3,{\"k\":{}}]]]",
  };
  for (const auto& text : texts) {
    const auto v = document::parse(text);
    ASSERT_TRUE(v) << text;
    for (const FormatOptions o : {FormatOptions{.minify = true}, FormatOptions{.indent = 3},
                                  FormatOptions{.indent = 2, .use_tabs = true}}) {
      const auto r = document::render_options(o);
      // relayout works on the raw text and gets only the indent, while render works on the parsed
      // value. None of the options above sorts keys, since relayout could not be told to.
      EXPECT_EQ(document::relayout(text, r.indent), document::render(*v, r)) << text;
    }
  }
  // Bytes that are not UTF-8 never reach the front end as they are.
  EXPECT_EQ(document::relayout("\"a\xFF\"", std::nullopt), "\"a\xEF\xBF\xBD\"");
}

TEST(Document, ValueEqualityComparesNumbersExactly) {
  const auto v = document::parse(
      R"([1, 1.0, 10e-1, 12345678901234567890123, 12345678901234567891123, {"a":1,"b":2}, {"b":2,"a":1.0}, -0, 0])");
  ASSERT_TRUE(v);
  const auto& i = v->items();
  EXPECT_TRUE(equal(i[0], i[1]));
  EXPECT_TRUE(equal(i[0], i[2]));
  // These integers differ by 1000, but doubles of this size lie 2097152 apart and both round to
  // the same one. Comparing them as doubles would call them equal.
  EXPECT_FALSE(equal(i[3], i[4]));
  // Member order does not count, and the values inside are compared as numbers too, so 1 matches
  // 1.0.
  EXPECT_TRUE(equal(i[5], i[6]));
  EXPECT_TRUE(equal(i[7], i[8]));
}

TEST(FormatOptionsReader, ObjectAndArrayForms) {
  EXPECT_EQ(read_format_options("{}").value(), FormatOptions{});
  EXPECT_EQ(
      read_format_options(R"({"minify":true,"indent":4,"useTabs":true,"sortKeys":true,"other":[1]})").value(),
      (FormatOptions{true, 4, true, true}));
  // The array form is positional, in the order minify, indent, useTabs, sortKeys, and fields left
  // off the end take their defaults.
  EXPECT_EQ(read_format_options("[false, 8]").value(), (FormatOptions{false, 8, false, false}));
  EXPECT_EQ(read_format_options("[]").value(), FormatOptions{});
  // A repeated option is refused, unlike a repeated key in a pasted document, where the last value
  // wins. Unknown keys are skipped, as "other" is above.
  EXPECT_FALSE(read_format_options(R"({"indent":1,"indent":2})"));
  EXPECT_FALSE(read_format_options("[false, 2, false, false, true]"));
  EXPECT_FALSE(read_format_options(R"({"indent":-1})"));
  // This is 2^32, one more than an unsigned 32-bit integer can hold; it is refused and not lowered
  // to 8 as a large indent is.
  EXPECT_FALSE(read_format_options(R"({"indent":4294967296})"));
  EXPECT_FALSE(read_format_options(R"("x")"));
}

TEST(JsonToolsErrorWriter, EachKindCarriesItsOwnFields) {
  EXPECT_EQ(JsonToolsError::invalid_input("m", 1, 2).to_json(),
            R"({"kind":"invalidInput","message":"m","line":1,"column":2})");
  EXPECT_EQ(JsonToolsError::invalid_query("m", 3).to_json(),
            R"({"kind":"invalidQuery","message":"m","offset":3})");
  // Without an offset the field is left out, not written as null.
  EXPECT_EQ(JsonToolsError::invalid_query("m").to_json(), R"({"kind":"invalidQuery","message":"m"})");
  EXPECT_EQ(JsonToolsError::query_failed("m").to_json(), R"({"kind":"queryFailed","message":"m"})");
  EXPECT_EQ(JsonToolsError::input_too_large(5, 4).to_json(),
            R"({"kind":"inputTooLarge","bytes":5,"limit":4})");
  EXPECT_EQ(JsonToolsError::nesting_too_deep(5, 4).to_json(),
            R"({"kind":"nestingTooDeep","depth":5,"limit":4})");
  EXPECT_EQ(JsonToolsError::timed_out().to_json(), R"({"kind":"timedOut","seconds":5})");
  EXPECT_EQ(JsonToolsError::busy().to_json(), R"({"kind":"busy"})");
}

}  // namespace
}  // namespace corvane::json_tools
