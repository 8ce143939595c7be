// Scenarios and the workspace file: minimal and full scenarios, epoch defaults, shared references,
// and rule references read from both forms and merged per tool.
#include "models/workspace.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

namespace corvane::models {
namespace {

using json_form::from_value_tree;
using json_form::write_compact;
using json_form::write_pretty;
using nlohmann::json;

// All five lists are written even when empty, so this text appears wherever rule references are.
constexpr std::string_view kEmptyRefs =
    R"({"mapLocal":[],"breakpoints":[],"blockList":[],"networkConditioning":[],"scripting":[]})";
// A fragment without braces, made to be joined into the end of a larger object.
constexpr std::string_view kEpochs =
    R"("createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z")";

// Only id and name are set. The switches and rule lists still appear with false and empty values,
// while the passthrough, tags, SSL prerequisites and the other metadata leave no key behind.
TEST(Scenario, MinimalScenarioWritesItsAlwaysKeysOnly) {
  Scenario s;
  s.id = "s1";
  s.metadata.name = "Checkout";
  EXPECT_EQ(write_compact(s), R"({"id":"s1","name":"Checkout","ruleRefs":)" + std::string(kEmptyRefs) +
                                  R"(,"toolStates":{"mapLocalEnabled":false,"breakpointsEnabled":false,)"
                                  R"("blockListEnabled":false,"networkConditioningEnabled":false,)"
                                  R"("scriptingEnabled":false},)" +
                                  std::string(kEpochs) + "}");
}

TEST(Scenario, MetadataStandsFlatAndOptionalPartsFollowTheirRules) {
  Scenario s;
  s.id = "s1";
  // Metadata is a nested struct here, but its keys stand directly in the scenario object, between
  // `id` and `ruleRefs`. The second value is present but empty, which is not the same as absent.
  s.metadata = {"Checkout", "", "Order placed", "https://tickets.test/1"};
  s.rule_refs.block_list = {"b1"};
  s.passthrough = ScenarioPassthrough{PassthroughMode::DenyUnmatched, {}};
  s.ssl_prerequisites = {"api.test", "api.test"};
  // Entered as b then a, and expected back as a then b: tags are written in key order, so the text
  // does not depend on insertion order.
  s.tags = {{"b", "2"}, {"a", "1"}};
  // 1'000 ns is one microsecond, written as `.000001`. The update time is left alone and stays at
  // the epoch.
  s.created_at = testing::at(1714550400, 1'000);
  const json tree = json::parse(write_compact(s));
  std::vector<std::string> keys;
  // `ordered_json` keeps the keys as they stand in the text. The plain `json` tree sorts them, so
  // it can serve for looking up values but not for checking order.
  const auto ordered = nlohmann::ordered_json::parse(write_compact(s));
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "acceptanceCriteria", "expectedOutcome",
                                            "ticketUrl", "ruleRefs", "toolStates", "passthrough",
                                            "sslPrerequisites", "tags", "createdAt", "updatedAt"}));
  EXPECT_NE(write_compact(s).find(
                R"("passthrough":{"mode":"denyUnmatched"},"sslPrerequisites":["api.test","api.test"],)"
                R"("tags":{"a":"1","b":"2"},"createdAt":"2024-05-01T08:00:00.000001Z")"),
            std::string::npos);
  // An empty string that was set keeps its key. Only resetting the optional, as done below,
  // removes it.
  EXPECT_EQ(tree["acceptanceCriteria"], "");

  // The same scenario is emptied again, so the keys must vanish because of the current values:
  // empty containers and an unset optional are left out.
  s.tags.clear();
  s.ssl_prerequisites.clear();
  s.metadata.acceptance_criteria.reset();
  const std::string text = write_compact(s);
  for (const char* gone : {"tags", "sslPrerequisites", "acceptanceCriteria"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST(Workspace, FileLayoutWithEpochDefaults) {
  EXPECT_EQ(write_pretty(Workspace{"w1", "Default", {}, {}}),
            "{\n  \"id\": \"w1\",\n  \"name\": \"Default\",\n  \"createdAt\": \"1970-01-01T00:00:00Z\",\n"
            "  \"updatedAt\": \"1970-01-01T00:00:00Z\"\n}");
}

// An empty active id is written as `""`, and the empty scenario list and shared references keep
// their keys.
TEST(ScenarioRegistryPayload, WritesSharedRefsAlways) {
  ScenarioRegistryPayload r;
  r.version = 7;
  r.active_scenario_id = "";
  EXPECT_EQ(write_compact(r), R"({"version":7,"activeScenarioId":"","scenarios":[],"sharedRuleRefs":)" +
                                  std::string(kEmptyRefs) + "}");
  // The counts use the same five keys in the same order as the references, with numbers in place
  // of lists.
  EXPECT_EQ(write_compact(ScenarioRuleCounts{}), R"({"mapLocal":0,"breakpoints":0,"blockList":0,)"
                                                 R"("networkConditioning":0,"scripting":0})");
}

TEST(ScenarioRuleRefs, ReadsObjectsAndShortArrays) {
  // Every list is optional here, unlike the scenario's tool switches, and an unknown key such as
  // `other` is ignored.
  for (const char* empty : {"{}", "[]", R"({"mapLocal":[],"other":1})"})
    EXPECT_EQ(from_value_tree<ScenarioRuleRefs>(json::parse(empty)), ScenarioRuleRefs{}) << empty;
  // Three elements fill map local, breakpoints and block list in that order, and the last two
  // lists stay empty. A sixth element is refused.
  EXPECT_EQ(from_value_tree<ScenarioRuleRefs>(json::parse(R"([["a"],[],["b"]])")),
            (ScenarioRuleRefs{{{"a"}, {}, {"b"}, {}, {}}}));
  EXPECT_EQ(from_value_tree<ScenarioRuleRefs>(json::parse(R"([[],[],[],[],[],[]])")).error(),
            "invalid length 6, expected fewer elements in array");
  // Null is not taken as an empty list, although leaving the key out is.
  EXPECT_EQ(from_value_tree<ScenarioRuleRefs>(json::parse(R"({"scripting":null})")).error(),
            "invalid type: unit value, expected a sequence");
}

TEST(ScenarioRuleRefs, UnionKeepsFirstOccurrencesPerTool) {
  const ScenarioRuleRefs first{{{"a", "b", "a"}, {}, {}, {}, {"x"}}};
  const ScenarioRuleRefs second{{{"c", "b", "A"}, {"x"}, {}, {}, {"x", "y"}}};
  // For map local, `a,b,a` followed by `c,b,A` gives `a,b,c,A`: the repeat inside the first
  // operand goes too, and case makes ids distinct. Tools do not mix, so `x` may appear under both
  // breakpoints and scripting.
  EXPECT_EQ(first.union_with(second), (ScenarioRuleRefs{{{"a", "b", "c", "A"}, {"x"}, {}, {}, {"x", "y"}}}));
  EXPECT_EQ(ScenarioRuleRefs{}.union_with(ScenarioRuleRefs{}), ScenarioRuleRefs{});
  // The order depends on which operand comes first, so swapping them keeps the same ids but starts
  // with `c`.
  EXPECT_EQ(second.union_with(first).map_local, (std::vector<std::string>{"c", "b", "A", "a"}));
}

}  // namespace
}  // namespace corvane::models
