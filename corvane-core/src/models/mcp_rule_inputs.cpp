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

namespace {
RuleCommon common_from(std::string id, const std::string& name, const std::string& url_pattern, bool enabled,
                       const std::optional<std::string>& method, std::optional<int32_t> priority,
                       const McpRuleAnnotationInput& annotations, base::Timestamp now) {
  RuleCommon c;
  c.id = std::move(id);
  c.name = name;
  c.url_pattern = url_pattern;
  c.enabled = enabled;
  c.method = method;
  c.priority = priority;
  c.external_key = annotations.external_key;
  c.tags = annotations.tags;
  c.created_at = now;
  c.updated_at = now;
  return c;
}
}  // namespace

MapLocalRule new_rule_from(const NewMapLocalRuleInput& in, std::string id, base::Timestamp now) {
  MapLocalRule rule;
  rule.common = common_from(std::move(id), in.name, in.url_pattern, in.enabled, in.method, in.priority,
                            in.annotations, now);
  rule.source_type = to_source_type(in.source_type);
  rule.local_path = in.local_path;
  rule.remote_url = in.remote_url;
  rule.body = in.response.body;
  rule.status_code = in.response.status_code;
  rule.response_headers = in.response.response_headers;
  rule.match = in.response.match;
  return rule;
}

BreakpointRule new_rule_from(const NewBreakpointInput& in, std::string id, base::Timestamp now) {
  BreakpointRule rule;
  rule.common = common_from(std::move(id), in.name, in.url_pattern, in.enabled, in.method, in.priority,
                            in.annotations, now);
  rule.break_request = in.break_request;
  rule.break_response = in.break_response;
  return rule;
}

BlockRule new_rule_from(const NewBlockRuleInput& in, std::string id, base::Timestamp now) {
  BlockRule rule;
  rule.common = common_from(std::move(id), in.name, in.url_pattern, in.enabled, in.method, in.priority,
                            in.annotations, now);
  rule.action = in.action;
  rule.client = in.client;
  return rule;
}

ThrottleRule new_rule_from(const NewThrottleRuleInput& in, std::string id, base::Timestamp now) {
  ThrottleRule rule;
  rule.common = common_from(std::move(id), in.name, in.url_pattern, in.enabled, in.method, in.priority,
                            in.annotations, now);
  rule.request_delay_ms = in.request_delay_ms;
  rule.response_delay_ms = in.response_delay_ms;
  return rule;
}

ScriptRule new_rule_from(const NewScriptRuleInput& in, std::string id, base::Timestamp now) {
  ScriptRule rule;
  rule.common = common_from(std::move(id), in.name, in.url_pattern, in.enabled, in.method, in.priority,
                            in.annotations, now);
  rule.script = in.script;
  rule.run_on_request = in.run_on_request;
  rule.run_on_response = in.run_on_response;
  return rule;
}

}  // namespace corvane::models
