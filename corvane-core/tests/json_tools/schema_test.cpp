// Inferring a JSON schema from a document; sorted keys are ignored there and the indent applies.
#include "json_tools/schema.h"

#include <gtest/gtest.h>

#include "json_tools/printers.h"

#include <string>

namespace corvane::json_tools {
namespace {

// Minified output keeps the expected strings free of layout. When extraction fails, the failure is
// recorded and an empty string returned, so the caller's comparison fails too instead of reading a
// missing result.
std::string schema_of(const std::string& doc) {
  const auto r = extract_schema(doc, {.minify = true});
  EXPECT_TRUE(r) << doc;
  return r ? *r : std::string();
}

TEST(Schema, InferenceCases) {
  // Shared start of each expected schema. It ends after a comma, so a case supplies the remaining
  // members and the closing brace.
  const std::string head = R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)";
  struct Case {
    std::string doc;
    std::string schema;  // after "$schema"
  };
  // Scalars of different kinds merge into one type list in a fixed order, null first, whatever the
  // document's order; an integer beside a number becomes number. Once arrays or objects mix with
  // other kinds, anyOf is used. 1.0 counts as number because of how it is written. A key is
  // required only if each merged object has it. Merging {a,b,c} with {b} lists a, c, b: keys the
  // later object lacks come first, then its own in its order.
  const Case cases[] = {
      {"1", R"("type":"integer"})"},
      {"1.5", R"("type":"number"})"},
      {"1.0", R"("type":"number"})"},
      {"[1, 1.5]", R"("type":"array","items":{"type":"number"}})"},
      {R"([1, "a"])", R"("type":"array","items":{"type":["integer","string"]}})"},
      {"[null, 1]", R"("type":"array","items":{"type":["null","integer"]}})"},
      {R"(["a", true, null])", R"("type":"array","items":{"type":["null","boolean","string"]}})"},
      {"[]", R"("type":"array"})"},
      {"[[], [1]]", R"("type":"array","items":{"type":"array","items":{"type":"integer"}}})"},
      {"[1, [2]]",
       R"("type":"array","items":{"anyOf":[{"type":"integer"},{"type":"array","items":{"type":"integer"}}]}})"},
      {"[1, {}, 2]",
       R"("type":"array","items":{"anyOf":[{"type":"integer"},{"type":"object","properties":{}}]}})"},
      {"[[1], 1, [\"a\"], {}]",
       R"("type":"array","items":{"anyOf":[{"type":"array","items":{"type":["integer","string"]}},{"type":"integer"},{"type":"object","properties":{}}]}})"},
      {R"([{"a":1},{"a":"x","b":true}])",
       R"("type":"array","items":{"type":"object","properties":{"a":{"type":["integer","string"]},"b":{"type":"boolean"}},"required":["a"]}})"},
      {R"([{"a":1,"b":2},{"b":3,"a":4}])",
       R"("type":"array","items":{"type":"object","properties":{"b":{"type":"integer"},"a":{"type":"integer"}},"required":["b","a"]}})"},
      {R"([{"a":1,"b":2,"c":3},{"b":3}])",
       R"("type":"array","items":{"type":"object","properties":{"a":{"type":"integer"},"c":{"type":"integer"},"b":{"type":"integer"}},"required":["b"]}})"},
      {"{}", R"("type":"object","properties":{}})"},
      // Union merged into union: each variant of the newcomer joins its kind.
      {"[[1, {}], [[], \"s\"]]",
       R"("type":"array","items":{"type":"array","items":{"anyOf":[{"type":["integer","string"]},{"type":"object","properties":{}},{"type":"array"}]}}})"},
      // A union meeting a plain shape of a kind it lacks puts that kind after its own.
      {"[[{}], [1, []]]",
       R"("type":"array","items":{"type":"array","items":{"anyOf":[{"type":"integer"},{"type":"array"},{"type":"object","properties":{}}]}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(schema_of(c.doc), head + c.schema) << c.doc;
}

TEST(Schema, SortKeysIsIgnoredAndIndentApplies) {
  const std::string doc = R"({"z":1,"a":2})";
  // Same document with sorting requested: the result must equal the unsorted one, with z still
  // ahead of a as in the document.
  const auto sorted = extract_schema(doc, {.minify = true, .sort_keys = true});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, schema_of(doc));
  EXPECT_NE(sorted->find(R"("z":{"type":"integer"},"a")"), std::string::npos);
  // With tabs, indent is the number of tabs per level, here one.
  const auto pretty = extract_schema("1", {.indent = 1, .use_tabs = true});
  EXPECT_EQ(
      *pretty,
      "{\n\t\"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n\t\"type\": \"integer\"\n}");
  // An unclosed array is reported as invalid input; no partial schema comes back.
  EXPECT_EQ(extract_schema("[", {}).error().kind, JsonToolsError::Kind::InvalidInput);
}

}  // namespace
}  // namespace corvane::json_tools
