// Map-local match conditions: JSONPath segments and their errors, and every condition required.
#include "rules/map_local_match.h"

#include <gtest/gtest.h>

namespace corvane::rules {
namespace {

using models::MapLocalConditionOp;
using Op = MapLocalConditionOp;

TEST(JsonPathCompile, SegmentsAndErrors) {
  const auto compile = [](std::string path) {
    return CompiledJsonPathCondition::compile({.path = std::move(path)});
  };
  using S = JsonPathSegment;
  EXPECT_EQ(compile("user.email")->segments, (std::vector<S>{S::member("user"), S::member("email")}));
  EXPECT_EQ(compile("$.user.email")->segments, (std::vector<S>{S::member("user"), S::member("email")}));
  EXPECT_EQ(compile("items[0].id")->segments,
            (std::vector<S>{S::member("items"), S::at(0), S::member("id")}));
  EXPECT_EQ(compile("$[3]")->segments, (std::vector<S>{S::at(3)}));
  EXPECT_EQ(compile("m[ 1 ][+2]")->segments, (std::vector<S>{S::member("m"), S::at(1), S::at(2)}));
  EXPECT_EQ(compile("  a  ")->segments, (std::vector<S>{S::member("a")}));

  const std::pair<std::string, std::string> errors[] = {
      {"$", "JSON path cannot be empty"},
      {".", "JSON path cannot be empty"},
      {"  ", "JSON path cannot be empty"},
      {"a..b", "JSON path 'a..b' has an empty segment"},
      {"a.", "JSON path 'a.' has an empty segment"},
      {"a[x]", "JSON path 'a[x]' has an invalid array index"},
      {"a[-1]", "JSON path 'a[-1]' has an invalid array index"},
      {"a[99999999999999999999]", "JSON path 'a[99999999999999999999]' has an invalid array index"},
      {"a[1", "JSON path 'a[1' has an unclosed '['"},
      {"a[1]x", "JSON path 'a[1]x' has trailing characters after an array index"},
      {" a[1]x ", "JSON path ' a[1]x ' has trailing characters after an array index"},
  };
  for (const auto& [path, error] : errors) {
    const auto compiled = compile(path);
    ASSERT_FALSE(compiled) << path;
    EXPECT_EQ(compiled.error(), error);
  }
}

struct FactsCase {
  std::string what;
  models::MapLocalMatch match;
  std::string url;
  HeaderPairs headers;
  std::optional<std::string> body;
  bool matches;
};

TEST(CompiledMatch, EveryConditionMustHold) {
  using models::MapLocalMatch;
  using nlohmann::json;
  const auto query = [](std::string name, Op op, std::string value = "") {
    return MapLocalMatch{.query_params = {{.name = std::move(name), .op = op, .value = std::move(value)}}};
  };
  const auto path = [](std::string p, Op op, json value = nullptr) {
    return MapLocalMatch{.body_json_path = {{.path = std::move(p), .op = op, .value = std::move(value)}}};
  };
  const std::string u = "http://a/x";
  const FactsCase cases[] = {
      {"query equals either of two values", query("p", Op::Equals, "2"), u + "?p=1&p=2", {}, {}, true},
      {"query names keep their case", query("P", Op::Equals, "2"), u + "?p=2", {}, {}, false},
      {"plus is a space", query("q", Op::Equals, "a b"), u + "?q=a+b", {}, {}, true},
      {"escaped space", query("q", Op::Equals, "a b"), u + "?q=a%20b", {}, {}, true},
      {"piece without =", query("flag", Op::Exists), u + "?flag", {}, {}, true},
      {"no query: absent", query("p", Op::Absent), u, {}, {}, true},
      {"no query: exists", query("p", Op::Exists), u, {}, {}, false},
      {"unparsable url: absent", query("p", Op::Absent), "not a url?p=1", {}, {}, true},
      {"unparsable url: equals", query("p", Op::Equals, "1"), "not a url?p=1", {}, {}, false},
      {"header name any case",
       MapLocalMatch{.headers = {{.name = "x-token", .op = Op::Equals, .value = "Abc"}}},
       u,
       {{"X-Token", "Abc"}},
       {},
       true},
      {"header value case counts",
       MapLocalMatch{.headers = {{.name = "x-token", .op = Op::Equals, .value = "abc"}}},
       u,
       {{"X-Token", "Abc"}},
       {},
       false},
      {"no headers: absent holds",
       MapLocalMatch{.headers = {{.name = "x", .op = Op::Absent}}},
       u,
       {},
       {},
       true},
      {"empty bodyContains without body", MapLocalMatch{.body_contains = ""}, u, {}, {}, true},
      {"bodyContains without body", MapLocalMatch{.body_contains = "x"}, u, {}, {}, false},
      {"bodyContains", MapLocalMatch{.body_contains = "needle"}, u, {}, "hay needle hay", true},
      {"json absent without body", path("a", Op::Absent), u, {}, {}, false},
      {"two JSON values are no JSON", path("a", Op::Absent), u, {}, "{} {}", false},
      {"trailing comma is no JSON", path("a", Op::Absent), u, {}, "{\"b\":1,}", false},
      {"null member: absent fails", path("a", Op::Absent), u, {}, "{\"a\":null}", false},
      {"null member: exists", path("a", Op::Exists), u, {}, "{\"a\":null}", true},
      {"null member: equals null", path("a", Op::Equals, nullptr), u, {}, "{\"a\":null}", true},
      {"number equals its text", path("n", Op::Equals, "42"), u, {}, "{\"n\":42}", true},
      {"float equals its text", path("n", Op::Equals, "2.0"), u, {}, "{\"n\":2.0}", true},
      {"big float text", path("n", Op::Equals, "1e20"), u, {}, "{\"n\":1e20}", true},
      {"string never equals number", path("n", Op::Equals, 42), u, {}, "{\"n\":\"42\"}", false},
      {"1.0 is not 1", path("n", Op::Equals, 1), u, {}, "{\"n\":1.0}", false},
      {"negative integers", path("n", Op::Equals, -3), u, {}, "{\"n\":-3}", true},
      {"boolean equals its text", path("b", Op::Equals, "true"), u, {}, "{\"b\":true}", true},
      {"second array element", path("items[1]", Op::Equals, 20), u, {}, "{\"items\":[10,20]}", true},
      {"past the end", path("items[2]", Op::Exists), u, {}, "{\"items\":[10,20]}", false},
      {"dot index selects nothing", path("items.1", Op::Exists), u, {}, "{\"items\":[10,20]}", false},
      {"objects in any order",
       path("o", Op::Equals, json{{"x", 1}, {"y", {true}}}),
       u,
       {},
       "{\"o\":{\"y\":[true],\"x\":1}}",
       true},
  };
  for (const auto& c : cases) {
    auto compiled = CompiledMatch::compile(c.match);
    ASSERT_TRUE(compiled) << c.what;
    std::optional<std::span<const uint8_t>> body;
    if (c.body) body = std::span(reinterpret_cast<const uint8_t*>(c.body->data()), c.body->size());
    RequestFacts facts(c.url, "GET", c.headers, body);
    EXPECT_EQ(compiled->matches(facts), c.matches) << c.what;
  }
}

}  // namespace
}  // namespace corvane::rules
