// The pass-through mode tools.

#include "mcp/tools/passthrough.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "state/app_state.h"
#include "state/hosts/passthrough.h"

namespace corvane::mcp::tools::passthrough {

PassthroughModeOutput PassthroughModeOutput::from_policy(const state::PassthroughPolicy& policy,
                                                         bool map_local_enabled) {
  PassthroughModeOutput out;
  out.mode = std::string(state::passthrough_mode_name(policy.mode));
  out.source = std::string(state::passthrough_source_name(policy.source));
  out.allow_hosts = policy.allow_hosts;
  out.containment_active = policy.mode != models::PassthroughMode::Allow;
  out.map_local_enabled = map_local_enabled;
  return out;
}

PassthroughModeOutput PassthroughModeOutput::failure(const state::PassthroughPolicy& policy,
                                                     bool map_local_enabled, std::string error) {
  PassthroughModeOutput out = from_policy(policy, map_local_enabled);
  out.success = false;
  out.error = std::move(error);
  return out;
}

PassthroughModeOutput set_mode(const state::AppState& state, const SetPassthroughModeInput& input) {
  const auto mode =
      models::json_form::from_spelling<models::PassthroughMode>(base::trim_white_space(input.mode));
  if (!mode) {
    return PassthroughModeOutput::failure(
        *state.passthrough().current(), state.map_local_enabled(),
        fmt::format("Invalid mode '{}'. Use 'allow', 'denyUnmatched', or 'denyAll'.", input.mode));
  }
  auto installed = state.passthrough().set_passthrough_policy(*mode, input.allow_hosts);
  if (!installed)
    return PassthroughModeOutput::failure(*state.passthrough().current(), state.map_local_enabled(),
                                          std::move(installed.error()));
  return PassthroughModeOutput::from_policy(**installed, state.map_local_enabled());
}

PassthroughModeOutput get_mode(const state::AppState& state) {
  return PassthroughModeOutput::from_policy(*state.passthrough().current(), state.map_local_enabled());
}

}  // namespace corvane::mcp::tools::passthrough
