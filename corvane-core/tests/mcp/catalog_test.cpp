// The rewrite of input schemas for the advertised catalog.

#include "mcp/tools/catalog.h"

#include <gtest/gtest.h>

namespace corvane::mcp::tools::catalog {
namespace {

using J = nlohmann::json;

TEST(SplitNullableTypeTest, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"type then null", R"({"type":["string","null"]})", R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {"null then type", R"({"type":["null","integer"],"minimum":1})",
       R"({"anyOf":[{"minimum":1,"type":"integer"},{"type":"null"}]})"},
      {"enum with null loses it", R"({"type":["string","null"],"enum":["full","compact",null]})",
       R"({"anyOf":[{"enum":["full","compact"],"type":"string"},{"type":"null"}]})"},
      {"enum without null blocks", R"({"type":["string","null"],"enum":["full","compact"]})",
       R"({"type":["string","null"],"enum":["full","compact"]})"},
      {"enum that is no list does not block", R"({"type":["string","null"],"enum":"x"})",
       R"({"anyOf":[{"enum":"x","type":"string"},{"type":"null"}]})"},
      {"annotations stay outside",
       R"({"type":["object","null"],"default":null,"title":"T","description":"d","format":"f","minimum":0,
           "maximum":9,"items":{},"properties":{},"required":[],"additionalProperties":false})",
       R"({"default":null,"title":"T","description":"d","anyOf":[{"type":"object","format":"f","minimum":0,
           "maximum":9,"items":{},"properties":{},"required":[],"additionalProperties":false},{"type":"null"}]})"},
      {"two nulls", R"({"type":["null","null"]})", R"({"type":["null","null"]})"},
      {"two types", R"({"type":["string","integer"]})", R"({"type":["string","integer"]})"},
      {"three types", R"({"type":["string","integer","null"]})", R"({"type":["string","integer","null"]})"},
      {"a non-text entry", R"({"type":["string",null]})", R"({"type":["string",null]})"},
      {"a plain type", R"({"type":"string"})", R"({"type":"string"})"},
      {"empty", R"({})", R"({})"},
      {"const blocks", R"({"type":["string","null"],"const":"a"})",
       R"({"type":["string","null"],"const":"a"})"},
      {"$ref blocks", R"({"type":["object","null"],"$ref":"#/$defs/A"})",
       R"({"type":["object","null"],"$ref":"#/$defs/A"})"},
      {"if blocks", R"({"type":["object","null"],"if":{}})", R"({"type":["object","null"],"if":{}})"},
  };
  for (const auto& c : cases) {
    J schema = J::parse(c.in);
    split_nullable_type(schema);
    EXPECT_EQ(schema, J::parse(c.out)) << c.name;
  }
}

TEST(SplitNullableTypesTest, VisitsSubschemasParentFirst) {
  // A nullable object whose own property is nullable: the inner one is rewritten inside the branch.
  const J in = J::parse(R"({"type":"object","properties":{
      "outer":{"type":["object","null"],"properties":{"inner":{"type":["string","null"]}}},
      "list":{"type":"array","items":{"type":["integer","null"]}},
      "tuple":{"type":"array","prefixItems":[{"type":["boolean","null"]}]},
      "map":{"type":"object","additionalProperties":{"type":["number","null"]}},
      "odd":{"x":{"type":["string","null"]}},
      "flag":true},
    "$defs":{"D":{"type":["string","null"]}},
    "properties2":{"type":["string","null"]}})");
  const J out = split_nullable_types(in);
  const J& p = out.at("properties");
  EXPECT_EQ(p.at("outer"), J::parse(R"({"anyOf":[{"type":"object","properties":{
      "inner":{"anyOf":[{"type":"string"},{"type":"null"}]}}},{"type":"null"}]})"));
  EXPECT_EQ(p.at("list").at("items"), J::parse(R"({"anyOf":[{"type":"integer"},{"type":"null"}]})"));
  EXPECT_EQ(p.at("tuple").at("prefixItems")[0],
            J::parse(R"({"anyOf":[{"type":"boolean"},{"type":"null"}]})"));
  EXPECT_EQ(p.at("map").at("additionalProperties"),
            J::parse(R"({"anyOf":[{"type":"number"},{"type":"null"}]})"));
  EXPECT_EQ(p.at("odd"), in.at("properties").at("odd"));  // not a subschema position
  EXPECT_EQ(p.at("flag"), true);
  EXPECT_EQ(out.at("$defs").at("D"), J::parse(R"({"anyOf":[{"type":"string"},{"type":"null"}]})"));
  EXPECT_EQ(out.at("properties2"), in.at("properties2"));
}

// The worked example: a root that is no nullable pair keeps its members; four properties.
TEST(SplitNullableTypesTest, WorkedExample) {
  const J in = J::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","description":"d",
    "title":"ListThingsInput","type":"object","required":["a"],"properties":{
      "text":{"description":"t","type":["string","null"]},
      "number":{"description":"n","minimum":1,"maximum":200,"type":["integer","null"]},
      "view":{"description":"v","enum":["full","compact",null],"type":["string","null"]},
      "ref":{"description":"r","anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]}}})");
  J out = split_nullable_types(in);
  add_transport_arguments(out);
  const J& p = out.at("properties");
  EXPECT_EQ(p.at("text"), J::parse(R"({"description":"t","anyOf":[{"type":"string"},{"type":"null"}]})"));
  EXPECT_EQ(
      p.at("number"),
      J::parse(
          R"({"description":"n","anyOf":[{"maximum":200,"minimum":1,"type":"integer"},{"type":"null"}]})"));
  EXPECT_EQ(
      p.at("view"),
      J::parse(
          R"({"description":"v","anyOf":[{"enum":["full","compact"],"type":"string"},{"type":"null"}]})"));
  EXPECT_EQ(p.at("ref"), in.at("properties").at("ref"));
  EXPECT_TRUE(p.contains("responseShape") && p.contains("includeOutputSchema"));
  EXPECT_EQ(out.at("required"), J::array({"a"}));
  for (const char* key : {"$schema", "description", "title", "type"})
    EXPECT_EQ(out.at(key), in.at(key)) << key;
}

TEST(AddTransportArgumentsTest, MakesPropertiesOrLeavesANonObjectAlone) {
  J bare = {{"type", "object"}};
  add_transport_arguments(bare);
  EXPECT_EQ(bare.at("properties").size(), 2u);
  EXPECT_FALSE(bare.contains("required"));

  J odd = {{"type", "object"}, {"properties", J::array()}};
  add_transport_arguments(odd);
  EXPECT_EQ(odd.at("properties"), J::array());

  J replaced = {{"properties", {{"responseShape", {{"type", "integer"}}}}}, {"additionalProperties", false}};
  add_transport_arguments(replaced);
  EXPECT_EQ(replaced.at("properties").at("responseShape").at("type"), "string");
  EXPECT_EQ(replaced.at("additionalProperties"), false);
}

}  // namespace
}  // namespace corvane::mcp::tools::catalog
