// The tool switch tools.

#include "mcp/tools/tools_enabled.h"

#include <fmt/format.h>

#include "state/app_state.h"

namespace corvane::mcp::tools::tools_enabled {

// Empty when the spelling is not known, which is what lets set() answer with an error result
// instead of a wrong switch.
std::optional<models::RuleKind> SetToolEnabledInput::tool_kind() const {
  return models::json_form::from_spelling<models::RuleKind>(tool);
}

GetToolsEnabledOutput get(const state::AppState& state) {
  const auto s = state.tool_states();
  // Filled by position: five bools in the declaration order of GetToolsEnabledOutput, so a
  // reordering on either side would still compile and swap switches.
  return {s.map_local, s.breakpoints, s.block_list, s.network_conditioning, s.scripting};
}

SetToolEnabledOutput set(state::AppState& state, const SetToolEnabledInput& input) {
  SetToolEnabledOutput out;
  const auto kind = input.tool_kind();
  if (!kind) {
    out.error = fmt::format(
        "Invalid tool name '{}'. Use 'mapLocal', 'breakpoints', 'blockList', 'networkConditioning', or "
        "'scripting'.",
        input.tool);
    return out;
  }
  // These view the strings inside `input`, which outlives the call; an omitted coordinate stays
  // empty.
  std::optional<std::string_view> workspace, scenario;
  if (input.workspace_id) workspace = *input.workspace_id;
  if (input.scenario_id) scenario = *input.scenario_id;
  auto done = state.set_tool_enabled_for_scenario(workspace, scenario, *kind, input.enabled);
  if (!done) {
    out.error = std::move(done.error());
    return out;
  }
  out.success = true;
  return out;
}

}  // namespace corvane::mcp::tools::tools_enabled
