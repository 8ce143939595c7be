// Filter queries read and written back: nesting, rules before groups, read errors, the value
// alternatives, number layout and deep nesting within the reader's limit.
#include "filter/types.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::filter::types {
namespace {

namespace jf = models::json_form;

// A child that fits neither alternative reports this one message, whatever the cause inside it
// was: a missing key, a duplicate key, an unknown field name or an unusable value.
constexpr std::string_view kNoChild = "data did not match any variant of untagged enum QueryRuleOrGroup";

// `muted` defaults to false to mirror what the reader stores when the key is absent.
QueryRule rule(std::string id, QueryField field, std::string op, FilterValue value, bool muted = false) {
  return QueryRule{std::move(id), field, std::move(op), std::move(value), muted};
}

// The written text is not the input text: 200 comes back as 200.0, the `{"and":null}` spelling
// becomes plain "and", and the omitted `not` and `muted` keys appear as false.
TEST(FilterQueryTest, NestedQueryReadsAndWritesBack) {
  const std::string text =
      R"({"id":"g1","combinator":"or","rules":[)"
      R"({"id":"r1","field":"statusCode","operator":"between","value":[200,299.5],"muted":true},)"
      R"({"id":"g2","combinator":{"and":null},"rules":[{"id":"r2","field":"host","operator":"in","value":["a","b"]}],"not":true}]})";
  auto query = read_query_text(text);
  ASSERT_TRUE(query) << query.error();
  // The outer braces around the rules are the list and the inner ones a single child, which wraps
  // either a rule or a group.
  QueryRuleGroup inner{"g2",
                       Combinator::And,
                       {{rule("r2", QueryField::Host, "in", {std::vector<std::string>{"a", "b"}})}},
                       true,
                       false};
  QueryRuleGroup expected{
      "g1",
      Combinator::Or,
      {{rule("r1", QueryField::StatusCode, "between", {std::vector<double>{200, 299.5}}, true)}, {inner}},
      false,
      false};
  EXPECT_EQ(*query, expected);
  EXPECT_EQ(
      jf::write_compact(*query),
      R"({"id":"g1","combinator":"or","rules":[)"
      R"({"id":"r1","field":"statusCode","operator":"between","value":[200.0,299.5],"muted":true},)"
      R"({"id":"g2","combinator":"and","rules":[{"id":"r2","field":"host","operator":"in","value":["a","b"],"muted":false}],)"
      R"("not":true,"muted":false}],"not":false,"muted":false})");
  // Reading from a parsed value must give the same query as reading from text, including the
  // object spelling of the combinator.
  EXPECT_EQ(read_query_value(nlohmann::json::parse(text)), expected);
  EXPECT_TRUE(holds_any_rule(expected));
}

TEST(FilterQueryTest, ChildrenAreRulesFirstThenGroups) {
  // Rule keys win; the group keys are dropped.
  auto both = read_query_text(
      R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"url","operator":"contains","value":"x",)"
      R"("combinator":"or","rules":[]}]})");
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(std::holds_alternative<QueryRule>(both->rules.at(0).value));
  // An unknown field name fails the rule, so the child reads as a group.
  auto group = read_query_text(
      R"({"id":"g","combinator":"and","rules":[{"id":"c","field":"nope","combinator":"or","rules":[]}]})");
  ASSERT_TRUE(group) << group.error();
  ASSERT_TRUE(std::holds_alternative<QueryRuleGroup>(group->rules.at(0).value));
  // The child is a group with an empty rule list, so the query has nesting but no rule anywhere.
  EXPECT_FALSE(holds_any_rule(*group));
}

// Columns count from 1 and point at the last character consumed. A missing field is noticed at the
// object's closing brace (column 31 of a 31-character text), a duplicate at the end of its second
// key (column 14), and a failed child at that child's own closing brace. Input that ends inside a
// child is reported as EOF, not as an unmatched child.
TEST(FilterQueryTest, ReadErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"combinator":"and","rules":[]})", "missing field `id` at line 1 column 31"},
      {R"({"id":"g","rules":[]})", "missing field `combinator` at line 1 column 21"},
      {R"({"id":"g","id":"h","combinator":"and","rules":[]})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"g","combinator":"AND","rules":[]})",
       "unknown variant `AND`, expected `and` or `or` at line 1 column 28"},
      {R"({"id":"g","combinator":"and","rules":[{"field":"url","operator":"x","value":1}]})",
       std::string(kNoChild) + " at line 1 column 78"},
      {R"({"id":"g","combinator":"and","rules":[{"id":"r","id":"s","field":"url","operator":"x","value":1}]})",
       std::string(kNoChild) + " at line 1 column 96"},
      {R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"URL","operator":"x","value":1}]})",
       std::string(kNoChild) + " at line 1 column 87"},
      {R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"url","operator":"x","value":[1,"a"]}]})",
       std::string(kNoChild) + " at line 1 column 93"},
      {R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"url","operator":"x","value":null}]})",
       std::string(kNoChild) + " at line 1 column 90"},
      {R"({"id":"g","combinator":"and","not":null,"rules":[]})",
       "invalid type: unit value, expected a boolean at line 1 column 39"},
      {R"("g")", "invalid type: string \"g\", expected struct QueryRuleGroup at line 1 column 3"},
      {R"({"id":"g","combinator":"and","rules":[{"id":"r")",
       "EOF while parsing an object at line 1 column 47"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto read = read_query_text(text);
    // Must stop on success, since asking an expected for its error while it holds a value is
    // undefined.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), message);
  }
  // A parsed value has no text positions, so the message comes without the line and column suffix.
  EXPECT_EQ(read_query_value(nlohmann::json::parse(R"({"id":"g","combinator":"and","rules":[{"id":"r"}]})")),
            std::unexpected(std::string(kNoChild)));
}

// Several inputs fit more than one alternative, and the order decides. `[]` would suit a list of
// strings or of numbers and becomes strings; `[1,2]` would also suit a number range and becomes a
// list of numbers. The quoted "200" stays a string.
TEST(FilterQueryTest, ValuesTakeTheFirstAlternativeThatFits) {
  const auto value_of = [](std::string json) {
    auto q = read_query_text(
        R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"url","operator":"x","value":)" + json +
        "}]}");
    // EXPECT is used because the ASSERT macros return without a value and cannot compile in a
    // lambda that returns one.
    EXPECT_TRUE(q) << json;
    return std::get<QueryRule>(q->rules.at(0).value).value;
  };
  EXPECT_EQ(value_of(R"("200")"), FilterValue{std::string("200")});
  EXPECT_EQ(value_of("7"), FilterValue{7.0});
  EXPECT_EQ(value_of("true"), FilterValue{true});
  EXPECT_EQ(value_of("[]"), FilterValue{std::vector<std::string>{}});
  EXPECT_EQ(value_of(R"(["a","b"])"), (FilterValue{std::vector<std::string>{"a", "b"}}));
  EXPECT_EQ(value_of("[1,2]"), (FilterValue{std::vector<double>{1, 2}}));
}

TEST(FilterQueryTest, NumberLayout) {
  const std::vector<std::pair<double, std::string>> cases = {
      {404, "404.0"},        {0, "0.0"},
      {-0.0, "-0.0"},        {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},  {1e16, "1e+16"},
      {0.0000015, "1.5e-6"}, {-2.5, "-2.5"},
      {123.456, "123.456"},  {1.5e300, "1.5e+300"},
      {0.1, "0.1"},          {NAN, "null"},
      {INFINITY, "null"},    {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_filter_number(out, value);
    EXPECT_EQ(out, text) << text;
  }
  std::string ranges;
  models::JsonWriter w(ranges);
  // The ranges are built directly because the reader turns such arrays into lists. Both writes go
  // through one writer at top level, so their texts follow each other without a separator.
  write_value(w, FilterValue{FilterValue::NumberRange{1, 2}});
  write_value(w, FilterValue{FilterValue::StringRange{"a", "b"}});
  EXPECT_EQ(ranges, R"([1.0,2.0]["a","b"])");
}

TEST(FilterQueryTest, DeepNestingReadsWithinTheReadersLimit) {
  // Each group opens two containers, its object and its `rules` array. With the innermost rule,
  // depth 60 makes 121 open levels and depth 100 makes 201; the reader's limit has to fall between
  // them.
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"id":"g","combinator":"and","rules":[)";
    text += R"({"id":"r","field":"url","operator":"contains","value":"x"})";
    for (int i = 0; i < depth; ++i) text += "]}";
    return text;
  };
  auto deep = read_query_text(nested(60));
  ASSERT_TRUE(deep) << deep.error();
  // The single rule sits below 60 groups, so the search has to descend the whole way to find it.
  EXPECT_TRUE(holds_any_rule(*deep));
  auto too_deep = read_query_text(nested(100));
  ASSERT_FALSE(too_deep);
  // Comparing just the start leaves the rest of the message, such as a position, unpinned.
  EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded")) << too_deep.error();
}

}  // namespace
}  // namespace corvane::filter::types
