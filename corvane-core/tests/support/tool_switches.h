#pragma once
// The tool switches set directly, for tests that drive the proxy path with rules put into the
// engine by hand and no scenario behind them.

#include "models/rule_common.h"
#include "models/scenario_tools.h"
#include "state/app_state.h"
#include "state/scenarios/scenarios.h"

namespace corvane::state {

struct ToolSwitchesForTests {
  static void set(AppState& state, const models::ScenarioToolStates& tools) { state.set_tool_states(tools); }
  static void set(AppState& state, models::RuleKind kind, bool on) {
    auto tools = state.tool_states();
    tools.at(kind) = on;
    state.set_tool_states(tools);
  }
};

}  // namespace corvane::state
