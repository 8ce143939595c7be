#include <gtest/gtest.h>

#include <string>

#include "models/mcp_rule_inputs.h"

namespace corvane::models {
namespace {

using json = nlohmann::json;
using json_form::from_value_tree;

// Named "n" with the pattern "*", the rest as `change` sets it.
NewBlockRuleInput input(auto change) {
  NewBlockRuleInput in;
  in.name = "n";
  in.url_pattern = "*";
  change(in);
  return in;
}
const NewBlockRuleInput kPlain = input([](auto&) {});

TEST(NewBlockRuleInput, ReadsItsKeysFromTheFlatArguments) {
  const struct {
    std::string in;
    std::expected<NewBlockRuleInput, std::string> out;
  } cases[] = {
      // Unlike a stored rule, an input without "enabled" is enabled; other parts' keys are skipped.
      {R"({"name":"n","urlPattern":"*"})", kPlain},
      {R"({"name":"n","urlPattern":"*","assignTo":"shared","scenarioId":"s","id":"ignored"})", kPlain},
      {R"({"name":"n","urlPattern":"*","enabled":false,"method":"POST","priority":-3})", input([](auto& in) {
         in.enabled = false;
         in.method = "POST";
         in.priority = -3;
       })},
      {R"({"name":"n","urlPattern":"*","action":{"type":"hang"},"client":{"type":"remoteIp","ip":"x"}})",
       input([](auto& in) {
         in.action.value = BlockAction::Hang{};
         in.client = BlockClientTarget{BlockClientTarget::RemoteIp{"x"}};
       })},
      {R"({"name":"n","urlPattern":"*","method":null,"client":null,"priority":null,"externalKey":null})",
       kPlain},
      {R"({"name":"n","urlPattern":"*","externalKey":"k","tags":{"b":"2","a":"1"}})", input([](auto& in) {
         in.annotations = {"k", {{"a", "1"}, {"b", "2"}}};
       })},
      {R"({"urlPattern":"*"})", std::unexpected("missing field `name`")},
      {"{}", std::unexpected("missing field `name`")},
      {R"({"name":"n"})", std::unexpected("missing field `urlPattern`")},
      // The rule's own fields are settled before the annotations are read.
      {R"({"name":"n","tags":{"a":1}})", std::unexpected("missing field `urlPattern`")},
      {R"({"name":"n","urlPattern":"*","tags":{"a":1}})",
       std::unexpected("invalid type: integer `1`, expected a string")},
      {R"({"name":"n","urlPattern":"*","tags":null})",
       std::unexpected("invalid type: unit value, expected a map")},
      {R"({"name":"n","urlPattern":"*","externalKey":5})",
       std::unexpected("invalid type: integer `5`, expected a string")},
      {R"({"name":5,"urlPattern":"*"})", std::unexpected("invalid type: integer `5`, expected a string")},
      {R"({"name":"n","urlPattern":"*","enabled":"yes"})",
       std::unexpected("invalid type: string \"yes\", expected a boolean")},
      {R"({"name":"n","urlPattern":"*","action":null})",
       std::unexpected("invalid type: unit value, expected internally tagged enum BlockAction")},
      {R"({"name":"n","urlPattern":"*","action":{"type":"drop"}})",
       std::unexpected("unknown variant `drop`, expected one of `forbidden`, `closeConnection`, `hang`")},
      {R"({"name":"n","urlPattern":"*","priority":2147483648})",
       std::unexpected("invalid value: integer `2147483648`, expected i32")},
      {R"({"name":"n","urlPattern":"*","action":{"type":"hang","holdMs":-1}})",
       std::unexpected("invalid value: integer `-1`, expected u64")},
      {R"(["n","*"])", std::unexpected("invalid type: sequence, expected struct NewBlockRuleInput")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<NewBlockRuleInput>(json::parse(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::models
