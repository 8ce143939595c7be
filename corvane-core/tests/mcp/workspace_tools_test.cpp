// The workspace, scenario and tool-switch tools, called as an agent calls them, against a real
// AppState in a temporary data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "mcp/engine_tool_fixture.h"
#include "mcp/tools/scenario_types.h"
#include "models/block_rule.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/recording_event_sink.h"
#include "state/scenarios/scenarios.h"

namespace corvane::mcp::tools {
namespace {

using namespace std::chrono_literals;
using testing::Json;
namespace fs = std::filesystem;

struct WorkspaceToolsTest : testing::EngineToolFixture {
  std::string active_workspace() { return structured("corvane_workspaces_list").at("activeWorkspaceId"); }
  Json scenarios_of(const std::string& workspace) {
    return structured("corvane_scenarios_list", {{"workspaceId", workspace}});
  }
  std::string active_scenario(const std::string& workspace) {
    return scenarios_of(workspace).at("activeScenarioId");
  }
  Json scenario(const std::string& workspace, const std::string& id) {
    const Json listed = scenarios_of(workspace);
    for (const auto& s : listed.at("scenarios"))
      if (s.at("id") == id) return s;
    return nullptr;
  }
  std::string block_rule_in(const std::string& scenario_id, const std::string& id,
                            const std::string& pattern) {
    models::BlockRule rule;
    rule.common.id = id;
    rule.common.name = id;
    rule.common.url_pattern = pattern;
    rule.common.enabled = true;
    rule.common.created_at = rule.common.updated_at = base::Timestamp::now(clock);
    clock.advance(1ms);  // creation order decides which of two equal rules wins
    const auto added = state().add_rule_assigned(
        rule, models::RuleAssignmentTarget{models::RuleAssignmentTarget::Scenario{scenario_id}});
    EXPECT_TRUE(added) << added.error();
    return id;
  }
};

TEST_F(WorkspaceToolsTest, ListReportsEveryWorkspaceInFullAndIdentifyingKeysInCompact) {
  const Json full = structured("corvane_workspaces_list");
  ASSERT_EQ(full.at("workspaces").size(), 1u);
  const Json first = full.at("workspaces")[0];
  EXPECT_EQ(full.at("activeWorkspaceId"), first.at("id"));
  EXPECT_FALSE(full.contains("view"));
  // Times end in +00:00, never Z.
  EXPECT_TRUE(first.at("createdAt").get<std::string>().ends_with("+00:00")) << first.dump();
  EXPECT_TRUE(first.contains("updatedAt"));

  const Json compact = structured("corvane_workspaces_list", {{"view", "compact"}});
  EXPECT_EQ(compact.at("view"), "compact");
  EXPECT_EQ(compact.at("workspaces")[0], (Json{{"id", first.at("id")}, {"name", first.at("name")}}));

  EXPECT_NE(refused("corvane_workspaces_list", {{"view", "brief"}}).find("unknown variant `brief`"),
            std::string::npos);
  EXPECT_NE(refused("corvane_workspaces_activate", {{"workspaceId", 7}}).find("invalid type"),
            std::string::npos);
  EXPECT_EQ(refused("corvane_workspaces_delete", Json::object()),
            "failed to deserialize parameters: missing field `workspaceId`");
}

TEST_F(WorkspaceToolsTest, CreateRenameDeleteAndActivate) {
  const std::string first = active_workspace();
  const Json created = structured("corvane_workspaces_create", {{"name", "  Checkout \xC3\xA9  "}});
  ASSERT_EQ(created.at("success"), true) << created.dump();
  const std::string second = created.at("workspace").at("id");
  EXPECT_EQ(created.at("activeWorkspaceId"), second);
  EXPECT_EQ(created.at("workspace").at("name"), "Checkout \xC3\xA9");
  EXPECT_TRUE(created.at("workspace").contains("createdAt"));
  const Json listed = structured("corvane_workspaces_list");
  EXPECT_EQ(listed.at("activeWorkspaceId"), second);
  EXPECT_EQ(listed.at("workspaces").back().at("id"), second);
  const Json scenarios = scenarios_of(second).at("scenarios");
  ASSERT_EQ(scenarios.size(), 1u);
  EXPECT_EQ(scenarios[0].at("name"), "Current setup");
  EXPECT_EQ(scenarios_of(second).at("activeScenarioId"), scenarios[0].at("id"));

  // Names: 100 scalar values pass, 101 do not; duplicates are allowed.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";
  EXPECT_EQ(structured("corvane_workspaces_rename", {{"workspaceId", first}, {"name", hundred}}),
            (Json{{"success", true}, {"activeWorkspaceId", second}}));
  EXPECT_EQ(structured("corvane_workspaces_rename", {{"workspaceId", first}, {"name", hundred + "x"}}),
            (Json{{"success", false}, {"error", "Workspace name cannot exceed 100 characters"}}));
  EXPECT_EQ(structured("corvane_workspaces_rename", {{"workspaceId", "nope"}, {"name", " "}}),
            (Json{{"success", false}, {"error", "Workspace name cannot be empty"}}));
  EXPECT_EQ(structured("corvane_workspaces_rename", {{"workspaceId", "nope"}, {"name", "x"}}),
            (Json{{"success", false}, {"error", "Workspace not found"}}));
  const std::size_t before = state().workspaces().size();
  EXPECT_EQ(structured("corvane_workspaces_create", {{"name", std::string("a\0b", 3)}}),
            (Json{{"success", false}, {"error", "Workspace name cannot contain control characters"}}));
  EXPECT_EQ(structured("corvane_workspaces_rename", {{"workspaceId", first}, {"name", "two\nlines"}}),
            (Json{{"success", false}, {"error", "Workspace name cannot contain control characters"}}));
  EXPECT_EQ(state().workspaces().size(), before);
  EXPECT_EQ(structured("corvane_workspaces_create", {{"name", "Checkout \xC3\xA9"}}).at("success"), true);
  const std::string third = active_workspace();

  EXPECT_EQ(structured("corvane_workspaces_activate", {{"workspaceId", second}}),
            (Json{{"success", true}, {"activeWorkspaceId", second}}));
  EXPECT_EQ(structured("corvane_workspaces_activate", {{"workspaceId", "nope"}}),
            (Json{{"success", false}, {"error", "Workspace not found"}}));
  // Deleting the active workspace falls back to the first other one in registry order.
  EXPECT_EQ(structured("corvane_workspaces_delete", {{"workspaceId", second}}),
            (Json{{"success", true}, {"activeWorkspaceId", first}}));
  EXPECT_FALSE(fs::exists(home.data_dir() / "workspaces" / second));
  EXPECT_EQ(structured("corvane_workspaces_delete", {{"workspaceId", third}}),
            (Json{{"success", true}, {"activeWorkspaceId", first}}));
  // With one left, any id is refused the same way.
  for (const std::string& id : {first, std::string("nope")})
    EXPECT_EQ(structured("corvane_workspaces_delete", {{"workspaceId", id}}),
              (Json{{"success", false}, {"error", "Cannot delete the last workspace"}}));
}

TEST_F(WorkspaceToolsTest, ActivatingTheActiveWorkspaceWritesAndAnnouncesNothing) {
  const std::string first = active_workspace();
  const auto registry = home.data_dir() / "workspaces.json";
  const auto before = state::testing::file_text(registry);
  const auto written_at = fs::last_write_time(registry);
  sink->clear();
  EXPECT_EQ(structured("corvane_workspaces_activate", {{"workspaceId", first}}),
            (Json{{"success", true}, {"activeWorkspaceId", first}}));
  EXPECT_TRUE(sink->emitted().empty());
  EXPECT_EQ(state::testing::file_text(registry), before);
  EXPECT_EQ(fs::last_write_time(registry), written_at);
}

// A directory where a file must go makes the write fail whatever the process's rights.
TEST_F(WorkspaceToolsTest, ARegistryThatCannotBeWrittenFailsCreateRenameAndActivateAndAStartShowsTheSame) {
  const std::string first = active_workspace();
  const std::string second =
      structured("corvane_workspaces_create", {{"name", "Second"}}).at("activeWorkspaceId");
  const auto registry = home.data_dir() / "workspaces.json";
  fs::remove(registry);
  fs::create_directory(registry);
  fs::create_directory(registry / "keep");  // a rename over it fails even where an empty one would not

  const Json created = structured("corvane_workspaces_create", {{"name", "Lost"}});
  EXPECT_EQ(created.at("success"), false);
  EXPECT_TRUE(created.contains("error"));
  EXPECT_FALSE(created.contains("workspace"));
  Json listed = structured("corvane_workspaces_list");
  EXPECT_EQ(listed.at("activeWorkspaceId"), second);
  ASSERT_EQ(listed.at("workspaces").size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.data_dir() / "workspaces"), fs::directory_iterator{}),
            2);

  EXPECT_EQ(
      structured("corvane_workspaces_rename", {{"workspaceId", second}, {"name", "Renamed"}}).at("success"),
      false);
  EXPECT_EQ(structured("corvane_workspaces_list").at("workspaces")[1].at("name"), "Second");
  // A switch the registry would not name is not made.
  EXPECT_EQ(structured("corvane_workspaces_activate", {{"workspaceId", first}}).at("success"), false);
  EXPECT_EQ(active_workspace(), second);

  // The next start finds the two workspace folders there are, not the one the answer refused.
  fs::remove_all(registry);
  const auto again = start();
  const auto workspaces = again->workspaces();
  ASSERT_EQ(workspaces.size(), 2u);
  for (const auto& w : workspaces) EXPECT_TRUE(w.id == first || w.id == second) << w.id;
}

TEST_F(WorkspaceToolsTest, ScenarioCreateWithAndWithoutDeclarations) {
  const std::string ws = active_workspace();
  const Json plain = structured("corvane_scenarios_create", {{"workspaceId", ws}, {"name", "Plain"}});
  ASSERT_EQ(plain.at("success"), true) << plain.dump();
  const Json all_on = {{"mapLocalEnabled", true},
                       {"breakpointsEnabled", true},
                       {"blockListEnabled", true},
                       {"networkConditioningEnabled", true},
                       {"scriptingEnabled", true}};
  EXPECT_EQ(plain.at("scenario").at("toolStates"), all_on);
  // A full entry without declarations has exactly these keys.
  Json keys = Json::array();
  for (const auto& [key, value] : plain.at("scenario").items()) keys.push_back(key);
  EXPECT_EQ(keys, (Json{"createdAt", "id", "name", "ruleRefs", "toolStates", "updatedAt"}));

  const Json declared =
      structured("corvane_scenarios_create",
                 {{"workspaceId", ws},
                  {"name", "Sealed"},
                  {"ticketUrl", "https://tickets.test/1"},
                  {"initialToolStates", {{"scriptingEnabled", false}, {"typo", false}}},
                  {"passthrough", {{"mode", " denyUnmatched "}, {"allowHosts", {"localhost"}}}},
                  {"sslPrerequisites", {"api.shop.test"}},
                  {"tags", {{"b", "2"}, {"a", "1"}}}});
  ASSERT_EQ(declared.at("success"), true) << declared.dump();
  const Json s = declared.at("scenario");
  Json expected_states = all_on;
  expected_states["scriptingEnabled"] = false;
  EXPECT_EQ(s.at("toolStates"), expected_states);
  EXPECT_EQ(s.at("passthrough"), (Json{{"allowHosts", {"localhost"}}, {"mode", "denyUnmatched"}}));
  EXPECT_EQ(s.at("sslPrerequisites"), (Json{"api.shop.test"}));
  EXPECT_EQ(s.at("tags").dump(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(s.at("ticketUrl"), "https://tickets.test/1");
  // Empty initialToolStates reads as all on.
  EXPECT_EQ(structured("corvane_scenarios_create",
                       {{"workspaceId", ws}, {"name", "E"}, {"initialToolStates", Json::object()}})
                .at("scenario")
                .at("toolStates"),
            all_on);

  // An invalid declaration creates nothing.
  const std::size_t count = scenarios_of(ws).at("scenarios").size();
  const std::vector<std::pair<Json, std::string>> bad = {
      {{{"passthrough", {{"mode", "Allow"}}}},
       "Invalid mode 'Allow'. Use 'allow', 'denyUnmatched', or 'denyAll'."},
      {{{"passthrough", {{"mode", ""}}}}, "Invalid mode ''. Use 'allow', 'denyUnmatched', or 'denyAll'."},
      {{{"passthrough", {{"mode", "denyAll"}, {"allowHosts", {"a.test:443"}}}}},
       "Invalid allowHosts entry 'a.test:443'. Ports are not part of the host; list 'api.example.com' rather "
       "than "
       "'api.example.com:443'."},
      {{{"sslPrerequisites", {""}}}, "sslPrerequisites entries must not be empty"},
      {{{"tags", {{"k", std::string(201, 'v')}}}}, "Tag 'k' value exceeds 200 characters"},
      {{{"ticketUrl", "ftp://x.test"}}, "Ticket URL must use HTTP or HTTPS"},
      {{{"name", "plain"}}, "Scenario names must be unique within a Workspace"},
  };
  for (const auto& [extra, message] : bad) {
    Json arguments = {{"workspaceId", ws}, {"name", "Fresh"}};
    arguments.update(extra);
    EXPECT_EQ(structured("corvane_scenarios_create", arguments),
              (Json{{"success", false}, {"error", message}}))
        << extra.dump();
  }
  EXPECT_EQ(scenarios_of(ws).at("scenarios").size(), count);
  EXPECT_EQ(structured("corvane_scenarios_create", {{"workspaceId", "nope"}, {"name", "X"}}),
            (Json{{"success", false}, {"error", "Workspace not found"}}));
}

TEST_F(WorkspaceToolsTest, ScenarioUpdateDuplicateAndDelete) {
  const std::string ws = active_workspace();
  const std::string current = active_scenario(ws);
  const std::string id = structured("corvane_scenarios_create", {{"workspaceId", ws},
                                                                 {"name", "Login"},
                                                                 {"acceptanceCriteria", "works"},
                                                                 {"expectedOutcome", "200"},
                                                                 {"ticketUrl", "https://t.test/1"}})
                             .at("scenario")
                             .at("id");
  // An update replaces the metadata whole: omitted texts are cleared; its own name in another case passes.
  const Json updated =
      structured("corvane_scenarios_update", {{"workspaceId", ws}, {"scenarioId", id}, {"name", "LOGIN"}});
  ASSERT_EQ(updated.at("success"), true) << updated.dump();
  EXPECT_EQ(updated.at("scenario").at("name"), "LOGIN");
  for (const char* key : {"acceptanceCriteria", "expectedOutcome", "ticketUrl"})
    EXPECT_FALSE(updated.at("scenario").contains(key)) << key;
  EXPECT_EQ(structured("corvane_scenarios_update",
                       {{"workspaceId", ws}, {"scenarioId", id}, {"name", "current SETUP"}}),
            (Json{{"success", false}, {"error", "Scenario names must be unique within a Workspace"}}));

  EXPECT_EQ(
      structured("corvane_scenarios_duplicate", {{"workspaceId", ws}, {"scenarioId", id}, {"name", "login"}}),
      (Json{{"success", false}, {"error", "Scenario names must be unique within a Workspace"}}));
  const Json copy =
      structured("corvane_scenarios_duplicate", {{"workspaceId", ws}, {"scenarioId", id}, {"name", "Copy"}});
  ASSERT_EQ(copy.at("success"), true);
  EXPECT_NE(copy.at("scenario").at("id"), id);

  // Deleting the active scenario makes the first remaining one active.
  ASSERT_EQ(structured("corvane_scenarios_activate", {{"workspaceId", ws}, {"scenarioId", id}}).at("success"),
            true);
  EXPECT_EQ(structured("corvane_scenarios_delete", {{"workspaceId", ws}, {"scenarioId", id}}),
            (Json{{"success", true}, {"activeScenarioId", current}}));
  EXPECT_EQ(structured("corvane_scenarios_delete", {{"workspaceId", ws}, {"scenarioId", current}}),
            (Json{{"success", true}, {"activeScenarioId", copy.at("scenario").at("id")}}));
  EXPECT_EQ(structured("corvane_scenarios_delete", {{"workspaceId", ws}, {"scenarioId", "nope"}}),
            (Json{{"success", false}, {"error", "Cannot delete the last Scenario in a Workspace"}}));
  EXPECT_EQ(refused("corvane_scenarios_delete", {{"workspaceId", ws}}),
            "failed to deserialize parameters: missing field `scenarioId`");
}

TEST_F(WorkspaceToolsTest, ActivationAppliesContainmentAndWarnsOfSwitchedOffTools) {
  const std::string ws = active_workspace();
  const std::string sealed =
      structured("corvane_scenarios_create", {{"workspaceId", ws},
                                              {"name", "Sealed"},
                                              {"initialToolStates", {{"blockListEnabled", false}}},
                                              {"passthrough", {{"mode", "denyAll"}}},
                                              {"sslPrerequisites", {"api.shop.test"}}})
          .at("scenario")
          .at("id");
  block_rule_in(sealed, "blocked", "*/blocked*");

  const Json activated =
      structured("corvane_scenarios_activate", {{"workspaceId", ws}, {"scenarioId", sealed}});
  EXPECT_EQ(
      activated,
      (Json{{"success", true},
            {"activeScenarioId", sealed},
            {"activation",
             {{"passthroughMode", "denyAll"},
              {"passthroughSource", "scenario"},
              {"unsatisfiedSslHosts", {"api.shop.test"}},
              {"warnings",
               {"Block List is switched off, so the 1 Block List rule in this Scenario will not fire."}}}}}));
  const Json mode = structured("corvane_passthrough_getMode");
  EXPECT_EQ(mode.at("mode"), "denyAll");
  EXPECT_EQ(mode.at("source"), "scenario");

  // A manual override, then re-activating the live scenario seals the proxy again.
  ASSERT_EQ(structured("corvane_passthrough_setMode", {{"mode", "allow"}}).at("success"), true);
  EXPECT_EQ(structured("corvane_scenarios_activate", {{"workspaceId", ws}, {"scenarioId", sealed}})
                .at("activation")
                .at("passthroughMode"),
            "denyAll");

  // Scenarios of another workspace cannot be activated, and nothing changes.
  const std::string other =
      structured("corvane_workspaces_create", {{"name", "Other"}}).at("activeWorkspaceId");
  ASSERT_EQ(structured("corvane_workspaces_activate", {{"workspaceId", ws}}).at("success"), true);
  EXPECT_EQ(
      structured("corvane_scenarios_activate",
                 {{"workspaceId", other}, {"scenarioId", active_scenario(other)}}),
      (Json{{"success", false}, {"error", "Activate the Workspace before activating one of its Scenarios"}}));
  EXPECT_EQ(active_workspace(), ws);
  EXPECT_EQ(active_scenario(ws), sealed);
}

TEST_F(WorkspaceToolsTest, PreviewReportsCountsToolChangesAndAShadowedRule) {
  const std::string ws = active_workspace();
  const std::string current = active_scenario(ws);
  const Json now_states = scenario(ws, current).at("toolStates");
  const std::string target = structured("corvane_scenarios_create", {{"workspaceId", ws}, {"name", "Target"}})
                                 .at("scenario")
                                 .at("id");
  block_rule_in(target, "wide", "*/api/*");
  block_rule_in(target, "same", "*/api/*");
  block_rule_in(current, "old", "*/old/*");

  const Json preview =
      structured("corvane_scenarios_previewActivation", {{"workspaceId", ws}, {"scenarioId", target}});
  ASSERT_EQ(preview.at("success"), true) << preview.dump();
  const Json p = preview.at("preview");
  EXPECT_EQ(p.at("scenarioName"), "Target");
  EXPECT_EQ(p.at("enabledRuleCount"), 2);
  EXPECT_EQ(p.at("disabledRuleCount"), 1);
  // Every switch of the target is on: the tools that are off now are the ones it enables.
  Json enabled = Json::array();
  for (const auto& [key, tool] :
       std::vector<std::pair<std::string, std::string>>{{"mapLocalEnabled", "mapLocal"},
                                                        {"breakpointsEnabled", "breakpoints"},
                                                        {"blockListEnabled", "blockList"},
                                                        {"networkConditioningEnabled", "networkConditioning"},
                                                        {"scriptingEnabled", "scripting"}})
    if (!now_states.at(key).get<bool>()) enabled.push_back(tool);
  EXPECT_EQ(p.at("enabledTools"), enabled);
  EXPECT_EQ(p.at("disabledTools"), Json::array());
  ASSERT_EQ(p.at("shadowedRules").size(), 1u) << p.dump();
  EXPECT_EQ(p.at("shadowedRules")[0], (Json{{"tool", "blockList"},
                                            {"ruleId", "same"},
                                            {"ruleName", "same"},
                                            {"urlPattern", "*/api/*"},
                                            {"shadowedByRuleId", "wide"},
                                            {"shadowedByRuleName", "wide"},
                                            {"shadowedByUrlPattern", "*/api/*"},
                                            {"reason", "identicalPattern"}}));
  EXPECT_EQ(p.at("unsatisfiedSslHosts"), Json::array());
  EXPECT_FALSE(p.contains("passthrough"));
  EXPECT_FALSE(p.contains("warnings"));
  EXPECT_EQ(active_scenario(ws), current);

  const Json same =
      structured("corvane_scenarios_previewActivation", {{"workspaceId", ws}, {"scenarioId", current}})
          .at("preview");
  EXPECT_EQ(same.at("enabledRuleCount"), 0);
  EXPECT_EQ(same.at("disabledRuleCount"), 0);
  EXPECT_EQ(structured("corvane_scenarios_previewActivation", {{"workspaceId", ws}, {"scenarioId", "nope"}}),
            (Json{{"success", false}, {"error", "Scenario not found"}}));
}

// A finding that does not read back fails the preview: an answer missing it would tell the agent the
// rule can fire.
TEST(ScenarioActivationPreviewTest, AShadowingFindingThatDoesNotReadBackFailsThePreview) {
  const Json finding = {{"tool", "blockList"},
                        {"ruleId", "same"},
                        {"ruleName", "same"},
                        {"urlPattern", "*/api/*"},
                        {"shadowedByRuleId", "wide"},
                        {"shadowedByRuleName", "wide"},
                        {"shadowedByUrlPattern", "*/api/*"},
                        {"reason", "identicalPattern"}};
  state::scenarios::ScenarioActivationSummary summary;
  summary.shadowed_rules = {finding};
  auto read = scenarios::ScenarioActivationPreview::from(summary);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->shadowed_rules.size(), 1u);
  EXPECT_EQ(read->shadowed_rules[0].rule_id, "same");

  Json unknown = finding;
  unknown["reason"] = "somethingNew";
  summary.shadowed_rules = {finding, unknown};
  auto failed = scenarios::ScenarioActivationPreview::from(summary);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot read a shadowing finding of the preview: "))
      << failed.error();
}

// A change holding the workspace lock for a long write must not stall what only reads.
TEST_F(WorkspaceToolsTest, ListingsAndThePreviewDoNotWaitForTheWorkspaceLock) {
  const std::string ws = active_workspace();
  const std::string current = active_scenario(ws);
  std::unique_lock held(state().workspace_write_lock());
  auto reads = std::async(std::launch::async, [&] {
    return std::vector<Json>{
        structured("corvane_workspaces_list"), structured("corvane_scenarios_list", {{"workspaceId", ws}}),
        structured("corvane_scenarios_previewActivation", {{"workspaceId", ws}, {"scenarioId", current}}),
        structured("corvane_tools_getEnabled")};
  });
  const bool answered = reads.wait_for(10s) == std::future_status::ready;
  held.unlock();
  EXPECT_TRUE(answered);
  for (const auto& answer : reads.get()) EXPECT_FALSE(answer.is_null());
}

TEST_F(WorkspaceToolsTest, ListingScenarios) {
  const std::string ws = active_workspace();
  structured(
      "corvane_scenarios_create",
      {{"workspaceId", ws}, {"name", "Tagged"}, {"tags", {{"a", "1"}}}, {"sslPrerequisites", {"x.test"}}});
  const Json compact = structured("corvane_scenarios_list", {{"workspaceId", ws}, {"view", "compact"}});
  EXPECT_EQ(compact.at("view"), "compact");
  for (const auto& s : compact.at("scenarios")) EXPECT_EQ(s.size(), 2u) << s.dump();
  const Json full = scenarios_of(ws);
  EXPECT_FALSE(full.contains("view"));
  EXPECT_EQ(full.at("sharedRuleRefs"), (Json{{"blockList", Json::array()},
                                             {"breakpoints", Json::array()},
                                             {"mapLocal", Json::array()},
                                             {"networkConditioning", Json::array()},
                                             {"scripting", Json::array()}}));
  EXPECT_EQ(structured("corvane_scenarios_list", {{"workspaceId", "nope"}, {"unknownKey", 1}}),
            (Json{{"success", false},
                  {"workspaceId", "nope"},
                  {"scenarios", Json::array()},
                  {"error", "Workspace not found"}}));
}

TEST_F(WorkspaceToolsTest, ToolSwitchesOfTheLiveScenarioAnInactiveScenarioAndAnInactiveWorkspace) {
  const std::string ws = active_workspace();
  const std::string live = active_scenario(ws);
  const std::string idle =
      structured("corvane_scenarios_create", {{"workspaceId", ws}, {"name", "Idle"}}).at("scenario").at("id");
  ASSERT_EQ(structured("corvane_tools_setEnabled", {{"tool", "breakpoints"}, {"enabled", true}}),
            (Json{{"success", true}}));
  ASSERT_EQ(structured("corvane_tools_setEnabled",
                       {{"tool", "mapLocal"}, {"enabled", true}, {"scenarioId", nullptr}}),
            (Json{{"success", true}}));
  EXPECT_EQ(structured("corvane_tools_getEnabled", {{"x", 1}}).at("breakpointsEnabled"), true);
  EXPECT_EQ(scenario(ws, live).at("toolStates").at("breakpointsEnabled"), true);

  // An inactive scenario of the live workspace: stored, not live until activated.
  ASSERT_EQ(structured("corvane_tools_setEnabled",
                       {{"tool", "mapLocal"}, {"enabled", false}, {"scenarioId", idle}}),
            (Json{{"success", true}}));
  EXPECT_EQ(scenario(ws, idle).at("toolStates").at("mapLocalEnabled"), false);
  EXPECT_EQ(structured("corvane_tools_getEnabled").at("mapLocalEnabled"), true);
  ASSERT_EQ(
      structured("corvane_scenarios_activate", {{"workspaceId", ws}, {"scenarioId", idle}}).at("success"),
      true);
  EXPECT_EQ(structured("corvane_tools_getEnabled").at("mapLocalEnabled"), false);

  // An inactive workspace's active scenario changes; the running proxy does not.
  const std::string other =
      structured("corvane_workspaces_create", {{"name", "Other"}}).at("activeWorkspaceId");
  ASSERT_EQ(structured("corvane_workspaces_activate", {{"workspaceId", ws}}).at("success"), true);
  const Json live_before = structured("corvane_tools_getEnabled");
  ASSERT_EQ(
      structured("corvane_tools_setEnabled", {{"tool", "scripting"},
                                              {"enabled", !live_before.at("scriptingEnabled").get<bool>()},
                                              {"workspaceId", other}}),
      (Json{{"success", true}}));
  EXPECT_EQ(scenario(other, active_scenario(other)).at("toolStates").at("scriptingEnabled"),
            !live_before.at("scriptingEnabled").get<bool>());
  EXPECT_EQ(structured("corvane_tools_getEnabled"), live_before);

  for (const char* name : {"MapLocal", "map-local", " mapLocal"})
    EXPECT_EQ(
        structured("corvane_tools_setEnabled", {{"tool", name}, {"enabled", true}, {"workspaceId", "nope"}}),
        (Json{{"success", false},
              {"error", std::string("Invalid tool name '") + name +
                            "'. Use 'mapLocal', 'breakpoints', 'blockList', 'networkConditioning', or "
                            "'scripting'."}}));
  EXPECT_EQ(structured("corvane_tools_setEnabled",
                       {{"tool", "scripting"}, {"enabled", true}, {"workspaceId", "nope"}}),
            (Json{{"success", false}, {"error", "Workspace not found"}}));
  EXPECT_EQ(structured("corvane_tools_setEnabled",
                       {{"tool", "scripting"}, {"enabled", true}, {"scenarioId", "nope"}}),
            (Json{{"success", false}, {"error", "Scenario not found"}}));
  EXPECT_EQ(refused("corvane_tools_setEnabled", {{"tool", "scripting"}}),
            "failed to deserialize parameters: missing field `enabled`");
}

}  // namespace
}  // namespace corvane::mcp::tools
