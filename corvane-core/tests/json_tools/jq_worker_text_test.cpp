// The worker's reader and printer against libjq 1.6's jv_parse and jv_dump_string, which they
// replace: any difference would change what jq runs show.
#include "jv_reader.h"
#include "jv_writer.h"

#include "json_tools/document.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Takes over the caller's reference: jv_dump_string consumes the value and returns a new string.
// jv_string_length_bytes consumes its argument too, so it gets a copy, while jv_string_value only
// lends a pointer into dumped. The text must therefore be copied into a std::string before dumped
// is freed.
std::string libjq_dump(jv value, bool sorted) {
  jv dumped = jv_dump_string(value, sorted ? JV_PRINT_SORTED : 0);
  std::string text(jv_string_value(dumped),
                   static_cast<std::size_t>(jv_string_length_bytes(jv_copy(dumped))));
  jv_free(dumped);
  return text;
}

// Consumes its argument just as libjq_dump does, so either can be handed a jv_copy. append_jv
// itself leaves the reference alone, which is why it is freed here. A count of 0 asks for the
// compact form, the one libjq_dump produces.
std::string ours(jv value, bool sorted, char character = ' ', std::uint32_t count = 0) {
  std::string out;
  corvane::jq_worker::append_jv(out, value, {character, count, sorted});
  jv_free(value);
  return out;
}

// Owns the value passed in: the copy goes to libjq and the original to the worker's writer, so
// callers have nothing to free afterwards.
void expect_same(jv value, bool sorted = false) {
  const std::string expected = libjq_dump(jv_copy(value), sorted);
  EXPECT_EQ(ours(value, sorted), expected);
}

TEST(JvWriter, NumbersMatchLibjq) {
  // Edge values first: both zeros, powers of ten on either side of where exponents may appear, the
  // smallest subnormal, the largest double, and products such as 1e300 * 1e10 that overflow to
  // infinity. JSON has no literal for infinity or NaN, so the writer has to print whatever libjq
  // substitutes.
  const std::vector<double> table = {
      0.0,
      -0.0,
      1,
      -1,
      1.5,
      0.1,
      0.2,
      1.0 / 3,
      2.0 / 3,
      100,
      1e15,
      1e16,
      1e17,
      1e18,
      1e19,
      1.25e19,
      1e21,
      1e22,
      123456789012345678.0,
      9007199254740993.0,
      1e100,
      1e-1,
      1e-3,
      1e-4,
      1e-5,
      1.5e-5,
      0.00012345,
      1e-7,
      1e-100,
      5e-324,
      2.2250738585072014e-308,
      DBL_MAX,
      -DBL_MAX,
      DBL_MIN,
      1e308,
      4.35,
      1234.5678,
      3.14159265358979,
      1e300 * 1e10,
      -1e300 * 1e10,
      std::nan(""),
      12345678901234567890.0,
      0.5,
      25,
      250,
      2.5e-3,
      123e20,
      17.0e15,
      1.7976931348623157e308,
      4.9406564584124654e-324,
      999999999999999.9,
      0.30000000000000004,
  };
  for (const double d : table) expect_same(jv_number(d));

  // A fixed seed gives the same sequence on each run, so a failing number can be reproduced.
  std::mt19937_64 random(38);
  for (int i = 0; i < 200000; ++i) {
    // Reinterpreting 64 random bits spreads the samples over all exponents and both signs, which a
    // uniform range of values would not do.
    const double bits = std::bit_cast<double>(random());
    // An exponent of all ones, about one draw in 2048, is infinity or NaN; the table already holds
    // those.
    if (!std::isfinite(bits)) continue;
    expect_same(jv_number(bits));
    // Integers and short decimals, the common case in documents.
    expect_same(jv_number(static_cast<double>(static_cast<std::int64_t>(random() >> (random() % 64)))));
    // At most two decimals, from 0 to 999.99: 12345 becomes 123.45.
    expect_same(jv_number(static_cast<double>(random() % 100000) / 100.0));
    // One bad round is enough to diagnose; going on could print hundreds of thousands of failures.
    if (HasFailure()) break;
  }
}

TEST(JvWriter, StringsMatchLibjq) {
  std::string every_byte;
  // NUL is left out here and has its own table entry, built with the explicit length 10 because a
  // plain C string would end after "nul".
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  const std::vector<std::string> table = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      every_byte,
      std::string("nul\0inside", 10),
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\x7F",
      "\xEF\xBF\xBF \xE2\x80\xA8",
  };
  for (const std::string& s : table) expect_same(jv_string_sized(s.data(), static_cast<int>(s.size())));
}

TEST(JvWriter, ContainersMatchLibjqInOrderSortedAndIndented) {
  // The keys "", "B", "a", "a2" and "b" exercise the sort order, and the string "[,:]{}" holds
  // structural characters that a layout pass must leave alone.
  const char* documents[] = {
      "[]",
      "{}",
      "[1,[2,[3,{}]],\"x\",null,true,false]",
      R"({"b":1,"a":{"d":[1.5,2],"c":"é"},"":0,"a2":null,"B":-0})",
      R"({"z":{"y":{"x":1,"w":2}},"k":[{"b":1,"a":2}]})",
      R"([[],{},[[]],{"a":{}},"[,:]{}"])",
  };
  for (const char* text : documents) {
    jv value = jv_parse(text);
    ASSERT_TRUE(jv_is_valid(value)) << text;  // borrows: no copy to give up
    expect_same(jv_copy(value), false);
    expect_same(jv_copy(value), true);
    // Indented, the worker writes what laying out libjq's compact text used to give.
    namespace document = corvane::json_tools::document;
    for (const document::IndentUnit unit : {document::IndentUnit{' ', 2}, document::IndentUnit{'\t', 1}}) {
      for (const bool sorted : {false, true}) {
        // Each call consumes a reference, so value is copied for both sides and stays usable for
        // the next unit and sort setting.
        EXPECT_EQ(ours(jv_copy(value), sorted, unit.character, unit.count),
                  document::relayout(libjq_dump(jv_copy(value), sorted), unit))
            << text;
      }
    }
    jv_free(value);
  }
}

TEST(JvReader, BuildsWhatLibjqReads) {
  const std::vector<std::string> documents = {
      "0",
      "-0",
      "1.50",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9406564584124654e-324",
      "123456789012345678901234567890",
      "0.1",
      "2.2250738585072011e-308",
      " true ",
      "false",
      "null",
      "\"\"",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\uD83D\\uDE00\\u0000x\"",
      "\"\xC3\xA9\xF0\x9F\x98\x80\"",
      "[]",
      "{}",
      "[1,[2,[3]],{\"a\":[]}]",
      "{\"b\":1,\"a\":2,\"b\":3,\"c\":{\"c\":4,\"c\":5}}",
      "{\"k\" : [ 1 , 2 ] ,\n\t\"j\" : null}",
  };
  for (const std::string& text : documents) {
    auto ours_read = corvane::jq_worker::JvReader(text).document();
    ASSERT_TRUE(ours_read) << text;
    jv theirs = jv_parse_sized(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(jv_is_valid(theirs)) << text;
    // jv_equal consumes both arguments, hence the copies. The dumps that follow take the last
    // references, and they also tell apart what compares equal, such as -0 and 0.
    EXPECT_TRUE(jv_equal(jv_copy(*ours_read), jv_copy(theirs))) << text;
    EXPECT_EQ(libjq_dump(*ours_read, false), libjq_dump(theirs, false)) << text;
  }
  // Text the engine never sends is left to libjq's reader.
  for (const char* text : {"", "[1,]", "{\"a\" 1}", "\"abc", "[1] x", "\"\\x\"", "\"\\uDC00\""}) {
    // Trailing comma, missing colon, open string, text after the value, unknown escape and lone
    // low surrogate must all give an empty result, not a partly built value.
    EXPECT_FALSE(corvane::jq_worker::JvReader(text).document()) << text;
  }
}

}  // namespace
