// The JSONPath parser: errors at their offsets, the accepted forms, the trees built, and nesting
// refused past 256 levels.
#include "json_tools/jsonpath_parser.h"

#include <gtest/gtest.h>

#include "json_tools/printers.h"

#include <string>

namespace corvane::json_tools::jsonpath {
namespace {

using parser::parse;

TEST(JsonPathParser, ErrorsWithTheirOffsets) {
  // Offsets count from 0 at the start of the expression. A missing token is reported where it
  // should begin: "$[1" expects its bracket at 3. A token that was read but is not allowed is
  // mostly reported just past it: the 19 digits of 9223372036854775808 start at 2, so the error is
  // at 21.
  struct Case {
    std::string expression;
    std::string message;
    std::uint64_t offset;
  };
  // Some messages depend on how far the parser gets. A bare word that is no literal is taken for a
  // function name, so nul is an unknown function. In 1. the number ends before the dot, so a
  // bracket is expected at 11, whereas 01 is refused as a number at 10. A wrong argument count is
  // reported at the closing parenthesis: 14 for length(@, 1).
  const Case cases[] = {
      {"a", "expected `$`", 0},
      {"  ", "expected `$`", 2},
      {"  @", "expected `$`", 2},
      {"$ x", "unexpected character", 2},
      {"$. a", "expected a member name", 2},
      {"$.", "expected a member name", 2},
      {"$.1a", "expected a member name", 2},
      {"$..", "expected a member name", 3},
      {"$.. a", "expected a member name", 3},
      {"$[]", "expected an index, a slice, a name or a filter", 2},
      {"$[1,]", "expected an index, a slice, a name or a filter", 4},
      {"$[1", "expected `]`", 3},
      {"$[1 2]", "expected `]`", 4},
      {"$[", "expected an index, a slice, a name or a filter", 2},
      {"$[-]", "expected an index, a slice, a name or a filter", 2},
      {"$[+1]", "expected an index, a slice, a name or a filter", 2},
      {"$[::0]", "a slice step cannot be zero", 5},
      {"$[1:2:-0]", "a slice step cannot be zero", 8},
      {"$[9223372036854775808]", "this number is too large", 21},
      {"$[99999999999999999999:]", "this number is too large", 22},
      {"$['abc", "unterminated string", 6},
      {"$['a\\", "unterminated escape sequence", 5},
      {"$['a\\x']", "unknown escape sequence", 6},
      {"$['\\u12']", "expected four hexadecimal digits", 7},
      {"$['\\u12G4']", "expected four hexadecimal digits", 7},
      {"$['\\ud800']", "invalid code point", 9},
      {"$['\\uDFFF']", "invalid code point", 9},
      {"$[?1]", "a literal on its own is not a condition", 4},
      {"$[?'x']", "a literal on its own is not a condition", 6},
      {"$[?@.* == 1]", "only a query selecting a single node can be compared; use a filter or `count()`", 11},
      {"$[?1 == @..a]", "only a query selecting a single node can be compared; use a filter or `count()`",
       12},
      {"$[?@['a','b'] == 1]",
       "only a query selecting a single node can be compared; use a filter or `count()`", 18},
      {"$[?foo(@)]", "unknown function `foo`", 3},
      {"$[?@.a == nul]", "unknown function `nul`", 10},
      {"$[?length(@, 1) == 2]", "`length` takes 1 argument(s), got 2", 14},
      {"$[?match(@) == 2]", "`match` takes 2 argument(s), got 1", 10},
      {"$[?count() == 2]", "`count` takes 1 argument(s), got 0", 9},
      {"$[?length @]", "expected `(`", 10},
      {"$[?length(@]", "expected `)`", 11},
      {"$[?(@.a]", "expected `)`", 7},
      {"$[?@.a = 1]", "expected `]`", 7},
      {"$[?@.a == ]", "expected a value, a query or a function call", 10},
      {"$[?@.a == ", "expected a value, a query or a function call", 10},
      {"$[?@.a == 01]", "expected a number", 10},
      {"$[?@.a == -]", "expected a number", 10},
      {"$[?@.a == 1e]", "expected a number", 10},
      {"$[?@.a == 1.]", "expected `]`", 11},
      {"$[?@.a == #]", "expected a value, a query or a function call", 10},
      {"$[?@.a ||]", "expected a value, a query or a function call", 9},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.expression);
    ASSERT_FALSE(r) << c.expression;
    // Compares the complete error, so rewording a message or moving an offset breaks the case.
    EXPECT_EQ(r.error(), JsonToolsError::invalid_query(c.message, c.offset)) << c.expression;
  }
}

TEST(JsonPathParser, AcceptedForms) {
  // Several entries are near twins of refused ones. -9223372036854775808 fits in 64 bits though
  // its positive counterpart does not. Leading zeros are allowed in an index, as in 007, but not
  // in a compared number. Blanks may stand before a segment's dot but not after it. A literal is
  // fine when compared, as in 1 == 1, but not alone.
  const std::string ok[] = {
      "$",
      "  $  ",
      "$ .a [0]",
      "$..a",
      "$..[0]",
      "$..*",
      "$[::]",
      "$[-9223372036854775808]",
      "$[007, -0]",
      "$.\xC3\xA9t\xC3\xA9_1",
      "$[\"a\\\"b\", 'c\\'d', '\"']",
      "$['\x01 raw control']",
      "$[?@.a]",
      "$[?count(@.*) > 1]",
      "$[?1 == 1]",
      "$[?length(@) == 2 && !@.x || (value(@.y) != null)]",
      "$[?match(@.name, 'a.*') && search(@, \"b\")]",
      "$[?@.a == -1.5e+3]",
      "$[?$.limit >= @.n]",
      "$[?@[?@.z]]",
  };
  for (const auto& e : ok) EXPECT_TRUE(parse(e).has_value()) << e;
}

TEST(JsonPathParser, Trees) {
  const auto q = parse("$['a\\u0041'][1:2:-3][::]..*");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->segments.size(), 4u);
  EXPECT_EQ(q->segments[0].selectors[0].name, "aA");
  const Selector& slice = q->segments[1].selectors[0];
  EXPECT_EQ(slice.type, Selector::Type::Slice);
  EXPECT_EQ(slice.start, 1);
  EXPECT_EQ(slice.end, 2);
  EXPECT_EQ(slice.step, -3);
  const Selector& empty = q->segments[2].selectors[0];
  // Absent bounds stay unset instead of becoming 0, because the right default depends on the
  // direction: a slice with a negative step begins at the last element. Only the step has a fixed
  // default, 1.
  EXPECT_EQ(empty.start, std::nullopt);
  EXPECT_EQ(empty.end, std::nullopt);
  EXPECT_EQ(empty.step, 1);
  // The two dots set a flag on the segment that follows; they do not form a segment of their own,
  // which is why the count above is four.
  EXPECT_TRUE(q->segments[3].descendant);
  EXPECT_EQ(q->segments[3].selectors[0].type, Selector::Type::Wildcard);

  // a || b && c is a || (b && c); ! binds to one basic expression.
  const auto grouping = parse("$[?@.a || @.b && @.c]");
  ASSERT_TRUE(grouping);
  // A reference into grouping, which owns the tree and must outlive it.
  const Logical& top = *grouping->segments[0].selectors[0].filter;
  EXPECT_EQ(top.type, Logical::Type::Or);
  EXPECT_EQ(top.right->type, Logical::Type::And);
  const auto negation = parse("$[?!@.a && @.b]");
  ASSERT_TRUE(negation);
  const Logical& n = *negation->segments[0].selectors[0].filter;
  EXPECT_EQ(n.type, Logical::Type::And);
  EXPECT_EQ(n.left->type, Logical::Type::Not);
}

TEST(JsonPathParser, NestingIsRefusedPast256Levels) {
  // Repeats open n times, then inner, then close n times: wrap("(", "@.a", ")", 2) gives ((@.a)).
  const auto wrap = [](std::string open, std::string inner, std::string close, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  // The filter itself is one level.
  EXPECT_TRUE(parse("$[?" + wrap("(", "@.a", ")", 255) + "]"));
  // One level more than the accepted case. The prefix $[? takes offsets 0 to 2 and the 255
  // parentheses that fit take 3 to 257, so the refused one is at 258.
  const auto parens = parse("$[?" + wrap("(", "@.a", ")", 256) + "]");
  ASSERT_FALSE(parens);
  EXPECT_EQ(parens.error(),
            JsonToolsError::invalid_query("the expression nests more than 256 levels deep", 258));
  // Each ! costs a level just like a parenthesis, so the limit is hit at the same offset. The huge
  // count shows that parsing stops at the limit instead of descending through the whole input,
  // which could exhaust the call stack.
  const auto bangs = parse("$[?" + std::string(100000, '!') + "@.a]");
  ASSERT_FALSE(bangs);
  EXPECT_EQ(bangs.error().offset, 258u);
  // Nested function arguments draw on the same limit.
  const auto calls = parse("$[?" + wrap("length(", "@", ")", 100000) + " == 1]");
  ASSERT_FALSE(calls);
  EXPECT_EQ(calls.error().message, "the expression nests more than 256 levels deep");
  // A chain of operators deepens the tree as much as parentheses do.
  std::string ors = "$[?@.a";
  for (int i = 0; i < 100000; ++i) ors += " || @.a";
  const auto chain = parse(ors + "]");
  // The start $[?@.a is 6 characters and each added operand 7. After 255 operators the next one
  // begins past a blank: 6 + 255 * 7 + 1 = 1792.
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(),
            JsonToolsError::invalid_query("the expression nests more than 256 levels deep", 6 + 255 * 7 + 1));
  std::string ands = "$[?@.a";
  // 254 && operators, the || above them and the filter make exactly 256 levels, so this mix of
  // operators is still accepted.
  for (int i = 0; i < 254; ++i) ands += " && @.a";
  EXPECT_TRUE(parse(ands + " || @.b]"));
  // Filters nested inside filters add up as well: the count does not restart with an inner query.
  const auto filters = parse("$" + wrap("[?@", "", "]", 300));
  ASSERT_FALSE(filters);
  EXPECT_EQ(filters.error().message, "the expression nests more than 256 levels deep");
}

}  // namespace
}  // namespace corvane::json_tools::jsonpath
