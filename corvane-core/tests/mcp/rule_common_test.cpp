// The shared vocabulary of the rule tools: the tool names, the listing filter as a flattened group and
// what it keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/tools/rule_common.h"
#include "models/json_text_read.h"

namespace corvane::mcp::tools::rule_common {
namespace {

using json = nlohmann::json;
namespace jf = models::json_form;

TEST(McpRuleKind, ReadsExactlyTheFiveNames) {
  for (const auto kind : kAllRuleKinds) {
    const std::string name(jf::spelling(kind));
    const auto read = jf::from_value_tree<McpRuleKind>(json(name));
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(*read, kind);
    EXPECT_EQ(jf::spelling(to_rule_kind(kind)), name);  // the state's order is the same
  }
  for (const char* wrong : {"maplocal", "MapLocal", "block-list", "Scripting"}) {
    const auto read = jf::from_value_tree<McpRuleKind>(json(wrong));
    ASSERT_FALSE(read) << wrong;
    EXPECT_EQ(read.error(), std::string("unknown variant `") + wrong +
                                "`, expected one of `mapLocal`, `breakpoints`, `blockList`, "
                                "`networkConditioning`, `scripting`");
  }
}

models::RuleCommon rule(std::optional<std::string> key, std::map<std::string, std::string> tags) {
  models::RuleCommon r;
  r.id = "r";
  r.external_key = std::move(key);
  r.tags = std::move(tags);
  return r;
}

TEST(McpRuleFilterInput, KeepsOnlyRulesThatHoldEveryPresentKey) {
  const auto tagged = rule("key-1", {{"team", "web"}, {"env", "dev"}});
  const auto web_capital = rule(std::nullopt, {{"team", "Web"}});
  const std::vector<std::string> in_s1 = {"s1", "s2"};
  const std::vector<std::string> nowhere;  // a Shared Rule only, or the Rule Library
  const struct {
    std::string filter;
    const models::RuleCommon& rule;
    const std::vector<std::string>& scenarios;
    bool present;
    bool kept;
  } cases[] = {
      {"{}", tagged, nowhere, false, true},
      {R"({"tags":{}})", tagged, nowhere, false, true},
      {R"({"tags":{"team":"web"}})", tagged, nowhere, true, true},
      {R"({"tags":{"team":"web"}})", web_capital, nowhere, true, false},
      {R"({"tags":{" team":"web"}})", tagged, nowhere, true, false},  // filter tags are not trimmed
      {R"({"scenarioId":" s1 "})", tagged, in_s1, true, true},
      {R"({"scenarioId":"S1"})", tagged, in_s1, true, false},
      {R"({"scenarioId":"s1"})", tagged, nowhere, true, false},
      {R"({"scenarioId":"  "})", tagged, in_s1, true, false},
      {R"({"externalKey":"key-1\t"})", tagged, nowhere, true, true},
      {R"({"externalKey":"key-1"})", web_capital, nowhere, true, false},
      {R"({"externalKey":" "})", tagged, nowhere, true, false},
      {R"({"externalKey":"key-1","scenarioId":"s2","tags":{"env":"dev"}})", tagged, in_s1, true, true},
      {R"({"externalKey":"key-1","scenarioId":"s3"})", tagged, in_s1, true, false},
      {R"({"scenarioId":null,"externalKey":null})", tagged, nowhere, false, true},
  };
  for (const auto& c : cases) {
    const auto filter = jf::from_value_tree<McpRuleFilterInput>(json::parse(c.filter));
    ASSERT_TRUE(filter) << c.filter << ": " << filter.error();
    EXPECT_EQ(filter->is_present(), c.present) << c.filter;
    EXPECT_EQ(filter->matches(c.rule, c.scenarios), c.kept) << c.filter;
  }
  // Unlike the other two keys, null tags are a type error.
  const auto null_tags = jf::from_value_tree<McpRuleFilterInput>(json::parse(R"({"tags":null})"));
  ASSERT_FALSE(null_tags);
  EXPECT_EQ(null_tags.error(), "invalid type: unit value, expected a map");
}

}  // namespace
}  // namespace corvane::mcp::tools::rule_common
