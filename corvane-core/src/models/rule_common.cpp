// The ten fields every rule record carries, and the small records through which the rest of the system names
// a rule kind or refers to a rule.

#include "models/rule_common.h"

namespace corvane::models {

std::expected<RuleKind, std::string> read_rule_kind(const nlohmann::json& value) {
  return json_form::from_value_tree<RuleKind>(value);
}

std::expected<SharedRuleDisposition, std::string> read_shared_rule_disposition(const nlohmann::json& value) {
  return json_form::from_value_tree<SharedRuleDisposition>(value);
}

std::expected<RuleAssignmentTarget, std::string> read_rule_assignment_target(const nlohmann::json& value) {
  return json_form::from_value_tree<RuleAssignmentTarget>(value);
}

std::expected<std::optional<RuleAssignmentTarget>, std::string> read_optional_assignment_target(
    const nlohmann::json* value) {
  if (!value || value->is_null()) return std::optional<RuleAssignmentTarget>{};
  auto target = read_rule_assignment_target(*value);
  if (!target) return std::unexpected(std::move(target.error()));
  return std::optional<RuleAssignmentTarget>{std::move(*target)};
}

std::expected<BreakpointAction, std::string> read_breakpoint_action(const nlohmann::json& value) {
  return json_form::from_value_tree<BreakpointAction>(value);
}

}  // namespace corvane::models
