// The arguments of the MCP rule tools.

#include "models/mcp_rule_inputs.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace corvane::models {

std::expected<std::optional<RuleAssignmentTarget>, std::string> McpRuleAssignmentInput::resolve() const {
  const McpAssignTarget target = assign_to.value_or(McpAssignTarget::Scenario);
  if (!scenario_id) {
    switch (target) {
      case McpAssignTarget::Shared:
        return RuleAssignmentTarget{RuleAssignmentTarget::Shared{}};
      case McpAssignTarget::RuleLibrary:
        return RuleAssignmentTarget{RuleAssignmentTarget::RuleLibrary{}};
      case McpAssignTarget::Scenario:
        break;
    }
    return std::nullopt;
  }
  // A scenario id names a scenario only; with another target it is refused even when blank.
  if (target != McpAssignTarget::Scenario)
    return std::unexpected(
        fmt::format("scenarioId cannot be combined with assignTo '{}'", json_form::spelling(target)));
  const std::string_view id = base::trim_white_space(*scenario_id);
  if (id.empty()) return std::unexpected(std::string("scenarioId cannot be empty"));
  return RuleAssignmentTarget{RuleAssignmentTarget::Scenario{std::string(id)}};
}

}  // namespace corvane::models
