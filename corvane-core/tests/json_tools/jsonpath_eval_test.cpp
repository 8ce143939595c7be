// JSONPath evaluation: results in document order with their paths, the 10000-result and node caps,
// exact filter counts beyond the cap, and the visit budget that stops runaway filters.
#include <gtest/gtest.h>

#include "json_tools/printers.h"

#include <string>
#include <vector>

#include "json_tools/document.h"
#include "json_tools/jsonpath.h"
#include "json_tools/jsonpath_parser.h"

namespace corvane::json_tools::jsonpath {
namespace {

// The two vectors run in parallel: paths[i] and values[i] describe the same match, in the order
// select returned them.
struct Found {
  std::vector<std::string> paths;
  std::vector<std::string> values;
  bool truncated = false;
};

// Parses both inputs, selects, and copies the results out as text. It returns a value, so it
// cannot use the ASSERT macros; failures are recorded with EXPECT and an empty Found comes back,
// which lets a table of cases carry on.
Found run(const std::string& doc, const std::string& expression) {
  const auto root = document::parse(doc);
  EXPECT_TRUE(root) << doc;
  const auto query = parser::parse(expression);
  EXPECT_TRUE(query) << expression << ": " << (query ? "" : query.error().message);
  if (!root || !query) return {};
  const auto selection = select(*query, *root);
  EXPECT_TRUE(selection) << expression;
  if (!selection) return {};
  Found f;
  f.truncated = selection->truncated;
  for (const Match& m : selection->matches) {
    f.paths.push_back(m.path);
    // Rendered now, because the parsed document is local and is gone once this function returns.
    f.values.push_back(document::render(*m.value, {}));
  }
  return f;
}

using Paths = std::vector<std::string>;

TEST(JsonPathEval, OrderAndPaths) {
  // Slice bounds are clamped to the array. Over five elements, [:-1:2] ends at 5 - 1 = 4 and picks
  // 0 and 2. The 64-bit extremes check that stepping does not overflow: a start of
  // 9223372036854775807 clamps to index 4, and one step of the smallest integer leaves the array,
  // so only $[4] remains.
  struct Case {
    std::string doc;
    std::string expression;
    Paths paths;
  };
  // Filter rules worth knowing: two missing members are equal, so == and <= hold for them but <
  // does not. Arrays can be equal but have no order. length counts characters, so two emoji give
  // 2. An invalid pattern such as '(' makes search false, and its negation true for each element.
  // Numbers compare by exact decimal value; as doubles, 100000000000000000000001 and
  // 100000000000000000000002 would be the same.
  const Case cases[] = {
      {R"({"a":1})", "$", {"$"}},
      {"[1,[2]]", "$..*", {"$[0]", "$[1]", "$[1][0]"}},
      {R"({"a":{"b":1},"c":[{"b":2}]})", "$..b", {"$['a']['b']", "$['c'][0]['b']"}},
      {R"({"a":{"b":1},"c":[{"b":2}]})", "$..[0]", {"$['c'][0]"}},
      {"[1,2,3]", "$[-1]", {"$[2]"}},
      {"[1,2,3]", "$[5]", {}},
      {"[1,2,3]", "$[-4]", {}},
      {"[1,2,3]", "$[::-1]", {"$[2]", "$[1]", "$[0]"}},
      {"[1,2,3]", "$[1:0]", {}},
      {"[1,2,3]", "$[5:]", {}},
      {"[1,2,3,4,5]", "$[:-1:2]", {"$[0]", "$[2]"}},
      {"[1,2,3,4,5]", "$[-9223372036854775808:9223372036854775807:4]", {"$[0]", "$[4]"}},
      {"[1,2,3,4,5]", "$[9223372036854775807::-9223372036854775808]", {"$[4]"}},
      {"[1,2,3]", "$[0,0,-1]", {"$[0]", "$[0]", "$[2]"}},
      {R"({"b":1,"a":2})", "$.*", {"$['b']", "$['a']"}},
      {R"({"b":1,"a":2})", "$['a','b']", {"$['a']", "$['b']"}},
      {R"({"a'b":1,"a\\b":2,"a\nb":3,"t\tr\r\"":4})",
       "$.*",
       {"$['a\\'b']", "$['a\\\\b']", "$['a\\nb']", "$['t\\tr\\r\"']"}},
      {"[1,2,\"x\",3]", "$[?@ > 1]", {"$[1]", "$[3]"}},
      {"[1,1.0,true]", "$[?@ == 1]", {"$[0]", "$[1]"}},
      {R"([{"a":1},{"c":2},{"a":1,"b":1}])", "$[?@.a == @.b]", {"$[1]", "$[2]"}},
      {R"(["ab",[1,2],{"a":1},"😀😀"])", "$[?length(@) == 2]", {"$[0]", "$[1]", "$[3]"}},
      {R"(["abc","xabc","a\nc"])", "$[?match(@, 'a.c')]", {"$[0]"}},
      {R"(["abc","xabc","a\nc"])", "$[?search(@, 'b')]", {"$[0]", "$[1]"}},
      {R"(["abc","xabc"])", "$[?search(@, '(')]", {}},
      {R"(["abc","xabc"])", "$[?!search(@, '(')]", {"$[0]", "$[1]"}},
      {R"([{"x":false},{"y":1},{"x":null}])", "$[?value(@.x)]", {"$[0]", "$[2]"}},
      {R"([{"x":false},{"y":1}])", "$[?@.x]", {"$[0]"}},
      {R"([{"x":false},{"y":1}])", "$[?!@.x]", {"$[1]"}},
      {R"({"limit":2,"items":[1,2,3]})", "$.items[?@ >= $.limit]", {"$['items'][1]", "$['items'][2]"}},
      {R"([[1,2],[1],[]])", "$[?count(@.*) == 1]", {"$[1]"}},
      {R"(["a","b",1,"B"])", "$[?@ < 'b']", {"$[0]", "$[3]"}},
      {R"([[1],[1],{"a":[1]}])", "$[?@ <= $[0]]", {"$[0]", "$[1]"}},
      {R"([[1],[2]])", "$[?@ < $[1]]", {}},
      {"[100000000000000000000001, 100000000000000000000002]", "$[?@ > 100000000000000000000001]", {"$[1]"}},
      {"[0.5, 5e-1, 50E-2, 0.05]", "$[?@ == 0.5]", {"$[0]", "$[1]", "$[2]"}},
      {"[1, -2, -0.5]", "$[?@ < -1]", {"$[1]"}},
      {R"([{"a":1},{"a":"1"}])", "$[?@.a != 1]", {"$[1]"}},
      {"[1,2]", "$[?@.missing == @.other]", {"$[0]", "$[1]"}},
      {"[1,2]", "$[?@.missing <= @.other]", {"$[0]", "$[1]"}},
      {"[1,2]", "$[?@.missing < @.other]", {}},
      {R"({"a":[{"b":[{"c":1}]}]})", "$.a[?@.b[?@.c == 1]]", {"$['a'][0]"}},
  };
  // Whole path lists are compared, so order and repeats count: [0,0,-1] must give the first
  // element twice.
  for (const Case& c : cases)
    EXPECT_EQ(run(c.doc, c.expression).paths, c.paths) << c.expression << " over " << c.doc;
}

// Number text survives as written. Passing through a double would turn 1.50 into 1.5 and lose
// digits of the 40-digit integer.
TEST(JsonPathEval, ValuesAreTheDocumentsOwn) {
  const auto f = run(R"({"n":[1.50, 1234567890123456789012345678901234567890]})", "$.n[*]");
  EXPECT_EQ(f.values, (std::vector<std::string>{"1.50", "1234567890123456789012345678901234567890"}));
}

// Builds [0,1,...,n-1], which is n + 1 nodes with the array itself; n = 0 gives [].
std::string numbers(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(i);
  }
  return s + "]";
}

TEST(JsonPathEval, ResultsAreCappedAt10000) {
  const auto over = run(numbers(20000), "$[*]");
  EXPECT_EQ(over.paths.size(), 10000u);
  EXPECT_TRUE(over.truncated);
  // Results past the cap are dropped from the end, so the last one kept is index 9999.
  EXPECT_EQ(over.paths.back(), "$[9999]");
  // Exactly 10000 results is not truncation; the flag needs at least one more match.
  const auto exact = run(numbers(10000), "$[*]");
  EXPECT_EQ(exact.paths.size(), 10000u);
  EXPECT_FALSE(exact.truncated);
}

TEST(JsonPathEval, DescendantWalkLooksAtTheFirst10001NodesOnly) {
  // 50,000 nodes; the only "x" lies past the first 10,001 of the pre-order walk.
  std::string doc = "[" + numbers(49997).substr(1, std::string::npos);
  // Reopens the array to append the object. The total is the root, 49,997 numbers, the object and
  // its value: 50,000 nodes.
  doc.pop_back();
  doc += R"(,{"x":1}])";
  const auto f = run(doc, "$..x");
  EXPECT_TRUE(f.paths.empty());
  // Ending the walk at the node limit does not set truncated, so an empty list here does not prove
  // the member is absent.
  EXPECT_FALSE(f.truncated);
  // The same member early in the walk is found.
  EXPECT_EQ(run(R"([{"x":1},)" + numbers(49997) + "]", "$..x").paths, Paths{"$[0]['x']"});
}

TEST(JsonPathEval, FilterQueriesCountExactlyBeyondTheCap) {
  const std::string doc = "[" + numbers(20001) + ", " + numbers(3) + "]";
  // The first inner array has 20,001 children and passes; the second has 3. A count that stopped
  // at the 10000-result cap would match neither.
  EXPECT_EQ(run(doc, "$[?count(@.*) > 20000]").paths, Paths{"$[0]"});
  // Descendants of the root: 2 inner arrays + 20,001 + 3 = 20,006. The query starts at $, so the
  // filter gives the same answer for both elements and keeps both.
  EXPECT_EQ(run(doc, "$[?count($..*) == 20006]").paths.size(), 2u);
}

TEST(JsonPathEval, TheVisitBudgetStopsRunawayFilters) {
  const auto root = document::parse(numbers(2000));
  ASSERT_TRUE(root);
  const auto query = parser::parse("$[?count($..*) > 0]");
  ASSERT_TRUE(query);
  // 2,000 filter runs, each walking 2,001 nodes and their 2,000 children.
  const auto stopped = select(*query, *root, 1'000'000);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, JsonToolsError::Kind::QueryFailed);
  // The message has to name the budget that was exceeded.
  EXPECT_NE(stopped.error().message.find("1000000"), std::string::npos);
  EXPECT_TRUE(select(*query, *root, 10'000'000));
}

TEST(JsonPathEval, RunJsonPath) {
  const FormatOptions pretty{.indent = 2};
  // Blanks around the expression are accepted. The format options apply to each match's value, so
  // the nested object comes out minified with x before y.
  const auto r = run_jsonpath(R"({"b":{"y":1,"x":[2]}})", " $.b ", {.minify = true, .sort_keys = true});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->matches.size(), 1u);
  EXPECT_EQ(r->matches[0], (QueryMatch{"$['b']", R"({"x":[2],"y":1})"}));
  EXPECT_EQ(run_jsonpath("[[1]]", "$[0]", pretty)->matches[0].value, "[\n  1\n]");
  // A value is carried as JSON text inside a string, which is why its quotes are escaped here.
  EXPECT_EQ(r->to_json(),
            R"({"matches":[{"path":"$['b']","value":"{\"x\":[2],\"y\":1}"}],"truncated":false})");

  // An empty expression is refused before the document is read.
  EXPECT_EQ(run_jsonpath("{", "   ", pretty).error(),
            JsonToolsError::invalid_query("the expression is empty"));
  // These bytes are U+2003, an em space: Unicode white space counts as blank too, not just the
  // ASCII kind.
  EXPECT_EQ(run_jsonpath("[1]", "\xE2\x80\x83", pretty).error(),
            JsonToolsError::invalid_query("the expression is empty"));
  // With a usable expression the same broken document is reported as invalid input, which shows
  // the order of the two checks.
  EXPECT_EQ(run_jsonpath("{", "$", pretty).error().kind, JsonToolsError::Kind::InvalidInput);
  // Offsets count in the text as typed, leading white space included.
  EXPECT_EQ(run_jsonpath("[1]", "  $[", pretty).error().offset, 4u);
}

}  // namespace
}  // namespace corvane::json_tools::jsonpath
