// The filter query's JSON schemas: defaulted keys optional on input, always-written keys required
// on output.
#include <gtest/gtest.h>

#include "filter/types.h"
#include "models/json_schema.h"

namespace corvane::filter::types {
namespace {

using models::json_form::SchemaBuilder;
using models::json_form::SchemaMode;
using J = nlohmann::json;

// A query may omit `not` and `muted`, so Input mode leaves both out of `required`; `not` states
// its default in its own property instead.
TEST(FilterSchemaTest, InputSchemaLeavesDefaultedKeysOptional) {
  SchemaBuilder builder(SchemaMode::Input);
  // The call returns a bare reference, while the schemas land in the builder's definitions under
  // their type names, nested types included. The lookups below depend on it having run.
  EXPECT_EQ(builder.schema_of<QueryRuleGroup>(), (J{{"$ref", "#/definitions/QueryRuleGroup"}}));
  const J& defs = builder.definitions();
  const J& group = defs.at("QueryRuleGroup");
  EXPECT_EQ(group.at("required"), (J{"id", "combinator", "rules"}));
  EXPECT_EQ(group.at("description"), "A group of rules combined with AND/OR");
  EXPECT_EQ(group.at("properties").at("not"), (J{{"type", "boolean"}, {"default", false}}));
  EXPECT_EQ(group.at("properties").at("muted").at("description"),
            "Inactive groups and all of their descendants are excluded from evaluation.");
  EXPECT_FALSE(group.at("properties").at("id").contains("description"));
  EXPECT_EQ(group.at("properties").at("rules"),
            (J{{"type", "array"}, {"items", {{"$ref", "#/definitions/QueryRuleOrGroup"}}}}));

  const J& child = defs.at("QueryRuleOrGroup");
  // Array order counts in this comparison. Rule before group is also the order in which the reader
  // tries a child.
  EXPECT_EQ(child.at("anyOf"),
            (J{{{"$ref", "#/definitions/QueryRule"}}, {{"$ref", "#/definitions/QueryRuleGroup"}}}));
  EXPECT_EQ(child.at("description"), "Either a single rule or a nested group");

  const J& rule = defs.at("QueryRule");
  EXPECT_EQ(rule.at("required"), (J{"id", "field", "operator", "value"}));
  EXPECT_EQ(rule.at("properties").at("operator").at("description").get<std::string>().size(), 272u);
  EXPECT_EQ(rule.at("properties").at("id").at("description"),
            "Stable caller-provided identifier for this rule.");
  // Rule and group need separate texts for `muted`, since muting a group also reaches its
  // descendants.
  EXPECT_NE(rule.at("properties").at("muted").at("description"),
            group.at("properties").at("muted").at("description"));

  EXPECT_EQ(defs.at("Combinator"),
            (J{{"type", "string"}, {"enum", {"and", "or"}}, {"description", "Combinator for rule groups"}}));

  const J& field = defs.at("QueryField");
  // ASSERT rather than EXPECT, because indexing a const json array past its end is undefined and a
  // wrong count has to stop the test here. Entry 0 gathers 19 names in one enum, while entries 1
  // and 8 are each a single const.
  ASSERT_EQ(field.at("oneOf").size(), 9u);
  EXPECT_EQ(field.at("oneOf")[0].at("enum").size(), 19u);
  EXPECT_EQ(field.at("oneOf")[0].at("enum").back(), "timestamp");
  EXPECT_EQ(field.at("oneOf")[1].at("const"), "sessionId");
  EXPECT_EQ(field.at("oneOf")[7].at("description"),
            "Any tool that handled the response. A request may carry several, so a\n"
            "positive operator asks \"any of them\" and a negative one \"none of them\".");
  EXPECT_EQ(field.at("oneOf")[8].at("const"), "corvaneInternal");

  const J& value = defs.at("FilterValue");
  ASSERT_EQ(value.at("anyOf").size(), 7u);
  // A number range is a fixed pair: `prefixItems` types the two positions, and the equal bounds
  // rule out shorter or longer arrays.
  EXPECT_EQ(value.at("anyOf")[5],
            (J{{"type", "array"},
               {"prefixItems",
                {{{"type", "number"}, {"format", "double"}}, {{"type", "number"}, {"format", "double"}}}},
               {"minItems", 2},
               {"maxItems", 2}}));
}

TEST(FilterSchemaTest, OutputSchemaRequiresWhatIsAlwaysWritten) {
  SchemaBuilder builder(SchemaMode::Output);
  // Called for its side effect of filling the definitions.
  builder.schema_of<QueryRuleGroup>();
  // The keys are listed in the order the writer emits them, and the comparison is sensitive to
  // that order.
  EXPECT_EQ(builder.definitions().at("QueryRuleGroup").at("required"),
            (J{"id", "combinator", "rules", "not", "muted"}));
  EXPECT_EQ(builder.definitions().at("QueryRule").at("required"),
            (J{"id", "field", "operator", "value", "muted"}));
}

}  // namespace
}  // namespace corvane::filter::types
