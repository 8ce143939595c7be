// The proxy follows the active scenario at once: a block rule referenced by scenario A refuses a
// request through the running proxy, and after activating B, which does not reference it, the same
// request goes on to its origin. A rule added with no target is live at once in the active scenario;
// one assigned to an unknown scenario is stored nowhere. A corrupt workspace registry keeps the
// workspace and its rules.

#include <gtest/gtest.h>

#include <thread>

#include "models/block_rule.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "proxy/running_proxy.h"
#include "rules/engine.h"
#include "state/app_state_fields.h"
#include "state/scenarios/scenarios.h"
#include "support/files.h"

namespace corvane::proxy {
namespace {

models::Scenario scenario(std::string id, std::vector<std::string> blocks) {
  models::Scenario s;
  s.id = s.metadata.name = std::move(id);
  s.rule_refs.block_list = std::move(blocks);
  s.tool_states.block_list = true;
  return s;
}

void prepare(const std::filesystem::path& dir) {
  using corvane::testing::put_file;
  put_file(dir / "workspaces.json", R"({"activeId":"ws","workspaces":[{"id":"ws","name":"W"}]})");
  models::BlockRule rule;
  rule.common.id = rule.common.name = "block";
  rule.common.url_pattern = "*/blocked*";
  put_file(dir / "workspaces" / "ws" / "block_rules.json",
           models::json_form::write_pretty(std::vector<models::BlockRule>{rule}));
  models::ScenarioRegistryPayload registry;
  registry.active_scenario_id = "A";
  registry.scenarios = {scenario("A", {"block"}), scenario("B", {})};
  put_file(dir / "workspaces" / "ws" / "scenarios.json", state::scenarios::registry_file_text(registry));
}

TEST(ScenarioSwitchThroughTheProxy, ABlockRuleOfScenarioAStopsApplyingWhenBIsActivated) {
  test::RunningProxy running(nullptr, {}, {}, prepare);
  // Port 1 refuses connections: a request that gets past the rules is answered 502.
  const std::string request = "-o /dev/null -w '%{http_code}' http://127.0.0.1:1/blocked";
  EXPECT_EQ(running.curl(request), "403");
  auto report = running.state().activate_scenario("ws", "B");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(running.curl(request), "502");
  ASSERT_TRUE(running.state().activate_scenario("ws", "A"));
  EXPECT_EQ(running.curl(request), "403");
}

// The registry file lost (here: cut short) loses no workspace: the proxy started over it still
// refuses what the workspace's active scenario blocks.
TEST(ScenarioSwitchThroughTheProxy, ABlockRuleKeepsApplyingWhenTheWorkspaceRegistryIsCorrupt) {
  test::RunningProxy running(nullptr, {}, {}, [](const std::filesystem::path& dir) {
    prepare(dir);
    corvane::testing::put_file(dir / "workspaces.json", R"({"activeId":"ws","workspaces":[{"id":)");
  });
  EXPECT_EQ(running.curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:1/blocked"), "403");
  EXPECT_EQ(running.state().active_workspace_id(), "ws");
}

TEST(ScenarioSwitchThroughTheProxy, ARuleAddedWithNoTargetIsLiveAtOnce) {
  test::RunningProxy running(nullptr, {}, {}, prepare);
  auto& state = running.state();
  ASSERT_TRUE(state.activate_scenario("ws", "B"));
  const std::string request = "-o /dev/null -w '%{http_code}' http://127.0.0.1:1/added";
  EXPECT_EQ(running.curl(request), "502");
  models::BlockRule rule;
  rule.common.id = rule.common.name = "added";
  rule.common.url_pattern = "*/added*";
  ASSERT_TRUE(state.add_rule_assigned(rule, std::nullopt));
  EXPECT_EQ(running.curl(request), "403");

  auto stray = rule;
  stray.common.id = "stray";
  stray.common.url_pattern = "*/stray*";
  EXPECT_EQ(state
                .add_rule_assigned(
                    stray, models::RuleAssignmentTarget{models::RuleAssignmentTarget::Scenario{"nope"}})
                .error(),
            "Scenario not found");
  EXPECT_FALSE(state.rule_engine()->get<models::BlockRule>("stray"));
  // The rule files are written in the background; wait until every queued save has run.
  while (state.fields().saves.pending() != 0) std::this_thread::yield();
  const auto stored = models::json_form::from_json_text<std::vector<models::BlockRule>>(
      corvane::testing::file_text(state.data_dir() / "workspaces" / "ws" / "block_rules.json"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->size(), 2u);
  for (const auto& r : *stored) EXPECT_NE(r.common.id, "stray");
  EXPECT_EQ(running.curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:1/stray"), "502");
}

}  // namespace
}  // namespace corvane::proxy
