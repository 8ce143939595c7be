// The proxy follows the active scenario at once: a block rule referenced by scenario A refuses a
// request through the running proxy, and after activating B, which does not reference it, the same
// request goes on to its origin.

#include <gtest/gtest.h>

#include "models/block_rule.h"
#include "models/json_form.h"
#include "running_proxy.h"
#include "state/scenarios.h"
#include "support/files.h"

namespace corvane::proxy {
namespace {

models::Scenario scenario(std::string id, std::vector<std::string> blocks) {
  models::Scenario s;
  s.id = s.metadata.name = std::move(id);
  s.rule_refs.block_list = std::move(blocks);
  s.tool_states.block_list_enabled = true;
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

}  // namespace
}  // namespace corvane::proxy
