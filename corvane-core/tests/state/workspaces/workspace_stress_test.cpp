// The proxy path's questions asked on many threads while workspaces switch, scenarios activate and
// tool flags change: no lock of the workspace operations reaches the proxy path, and every answer
// comes from one consistent snapshot. Meant to run clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/blocking_pool.h"
#include "models/conditioning_rules.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/app_state_support.h"
#include "state/recording_event_sink.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/breakpoints.h"

namespace corvane::state {
namespace {

TEST(WorkspaceStress, ProxyPathQuestionsWhileWorkspacesSwitchAndScenariosActivate) {
  testing::ScratchHome home;
  base::ThreadBlockingPool pool(2);
  AppStateOptions options;
  options.pool = &pool;
  options.system_proxy = std::make_shared<testing::RecordingSystemProxy>();
  auto state = AppState::create(home.data_dir(), options);
  state->events().connect(std::make_shared<RecordingEventSink>());

  const std::string a = state->active_workspace_id();
  auto& engine = *state->rule_engine();
  models::BreakpointRule breakpoint;
  breakpoint.common.id = breakpoint.common.name = "bp";
  breakpoint.common.url_pattern = "*/x*";
  breakpoint.break_request = true;
  ASSERT_TRUE(engine.add(breakpoint));
  models::ThrottleRule throttle;
  throttle.common.id = throttle.common.name = "slow";
  throttle.common.url_pattern = "*";
  throttle.request_delay_ms = 5;
  ASSERT_TRUE(engine.add(throttle));
  const std::string first = *state->workspace_active_scenario_id(a);
  const std::string second =
      state->create_scenario(a, models::ScenarioMetadata{"Second", std::nullopt, std::nullopt, std::nullopt})
          ->id;
  const std::string b = state->create_workspace("B")->id;
  ASSERT_TRUE(state->switch_workspace(a));

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> questions{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        (void)state->should_break("http://h/x", "GET", models::BreakpointPhase::Request);
        (void)state->has_matching_request_breakpoint("http://h/x", "GET");
        (void)state->has_matching_response_breakpoint("http://h/x", "GET");
        (void)state->has_matching_map_local("http://h/x", "GET");
        (void)state->has_matching_request_script("http://h/x", "GET");
        (void)state->get_throttle_delays("http://h/x", "GET");
        (void)state->block_rule_tunnel_gap("https://h/x*", std::nullopt);
        (void)state->get_tracked_response_breakpoint_rule("r1");
        (void)state->active_scenario_attribution();
        (void)state->is_ssl_enabled_for_request("h.test", std::nullopt);
        (void)state->active_rule_ids(models::RuleKind::Breakpoints);
        (void)state->workspaces_payload();
        questions.fetch_add(1, std::memory_order_relaxed);
      }
    });
  // A second writer contends for the workspace lock with reads and changes of the other workspace.
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) {
      (void)state->preview_scenario_activation(a, second);
      (void)state->get_workspace_rules(b);
      (void)state->set_workspace_tool_enabled(b, models::RuleKind::Scripting, i % 2 == 0);
      // Rule changes of either workspace, whichever is active at the moment.
      models::BlockRule block;
      block.common.id = block.common.name = "stress-" + std::to_string(i);
      block.common.url_pattern = "*/x*";
      block.common.external_key = "stress-" + std::to_string(i % 3);
      (void)state->reconcile_rule_batch_in(i % 2 == 0 ? a : b, {block}, std::nullopt, {});
      block.common.id += "-added";
      block.common.external_key.reset();
      (void)state->add_rule_assigned(block, std::nullopt);
      (void)state->remove_rule_and_references(models::RuleKind::BlockList, block.common.id);
    }
  });
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(state->switch_workspace(i % 3 == 2 ? b : a));
    if (state->active_workspace_id() != a) continue;
    ASSERT_TRUE(state->activate_scenario(a, i % 2 == 0 ? second : first));
    ASSERT_TRUE(state->set_tool_enabled_for_scenario({}, {}, models::RuleKind::Breakpoints, i % 4 < 2));
    ASSERT_TRUE(state->set_scenario_passthrough(
        a, *state->workspace_active_scenario_id(a),
        i % 2 == 0 ? std::optional(models::ScenarioPassthrough{models::PassthroughMode::DenyAll, {}})
                   : std::nullopt));
  }
  other.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(questions.load(), 0u);

  // The switches match the active scenario of the active workspace.
  const auto effective = state->active_scenario_effective_state(state->active_workspace_id());
  ASSERT_TRUE(effective);
  EXPECT_EQ(state->tool_states(), effective->tools);
}

}  // namespace
}  // namespace corvane::state
