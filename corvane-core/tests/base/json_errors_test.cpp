// JSON decoding error texts: how an unexpected value is described, unknown variants and wrong
// lengths, word for word.
#include "base/json_errors.h"

#include <gtest/gtest.h>

namespace corvane::base::json_errors {
namespace {

// These checks build descriptions of found values and complete messages directly, with no JSON
// parsed, and compare whole strings. The first test goes through the kinds of found value; the
// second covers messages that list names, lengths, fields or a position.
TEST(JsonErrors, DescribesWhatWasFound) {
  using U = Unexpected;
  EXPECT_EQ(invalid_type({U::Unit{}}, "a boolean"), "invalid type: unit value, expected a boolean");
  EXPECT_EQ(U{U::Bool{true}}.describe(), "boolean `true`");
  EXPECT_EQ(U{U::Signed{-5}}.describe(), "integer `-5`");
  EXPECT_EQ(U{U::Unsigned{2147483648ull}}.describe(), "integer `2147483648`");
  // A whole double keeps a trailing .0, so it reads differently from the integer 5.
  EXPECT_EQ(U{U::Float{5.0}}.describe(), "floating point `5.0`");
  EXPECT_EQ(U{U::Float{100.0}}.describe(), "floating point `100.0`");
  EXPECT_EQ(U{U::Float{1.5}}.describe(), "floating point `1.5`");
  // Large and small doubles are written out in full with no exponent: 1e21 becomes 1 and 21 zeros
  // before the .0.
  EXPECT_EQ(U{U::Float{1e21}}.describe(), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(U{U::Float{1e-7}}.describe(), "floating point `0.0000001`");
  EXPECT_EQ(U{U::Str{"a\"b\\\n"}}.describe(), R"(string "a\"b\\\n")");
  EXPECT_EQ(U{U::Seq{}}.describe(), "sequence");
  EXPECT_EQ(U{U::Map{}}.describe(), "map");
  EXPECT_EQ(invalid_value({U::Unsigned{2147483648ull}}, "i32"),
            "invalid value: integer `2147483648`, expected i32");
}

TEST(JsonErrors, VariantListsAndLengths) {
  // The wording depends on the count: one name stands alone, two are joined by "or", three are
  // introduced by "one of".
  EXPECT_EQ(unknown_variant("x", {"merge", "omit"}), "unknown variant `x`, expected `merge` or `omit`");
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("library", {"scenario", "shared", "ruleLibrary"}),
            "unknown variant `library`, expected one of `scenario`, `shared`, `ruleLibrary`");
  EXPECT_EQ(invalid_length(2, struct_with_elements("BreakpointAction", 6)),
            "invalid length 2, expected struct BreakpointAction with 6 elements");
  EXPECT_EQ(at_position(missing_field("id"), 1, 2), "missing field `id` at line 1 column 2");
  EXPECT_EQ(duplicate_field("name"), "duplicate field `name`");
}

}  // namespace
}  // namespace corvane::base::json_errors
