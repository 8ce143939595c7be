// What every MCP rule tool shares, and the priority, assignment and annotation tools.

#include "mcp/tools/rule_common.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/scenarios/scenarios.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/workspace_rules.h"

namespace corvane::mcp::tools::rule_common {

namespace {

const std::vector<std::string> kNoScenarios;

std::string workspace_or_active(const state::AppState& state,
                                const std::optional<std::string>& workspace_id) {
  // Used as given, untrimmed: an id with blanks names no workspace.
  return workspace_id ? *workspace_id : state.active_workspace_id();
}

}  // namespace

bool McpRuleFilterInput::matches(const models::RuleCommon& rule,
                                 const std::vector<std::string>& scenario_ids) const {
  if (scenario_id) {
    const std::string_view wanted = base::trim_white_space(*scenario_id);
    if (std::find(scenario_ids.begin(), scenario_ids.end(), wanted) == scenario_ids.end()) return false;
  }
  if (external_key) {
    const std::string_view wanted = base::trim_white_space(*external_key);
    if (!rule.external_key || *rule.external_key != wanted) return false;
  }
  return tags.empty() || state::annotations::tags_match(rule.tags, tags);
}

RuleListingContext::RuleListingContext(const state::AppState& state, std::string_view workspace_id,
                                       McpRuleKind kind, const McpRuleFilterInput& filter, McpListView view)
    : view_(view) {
  const models::RuleKind rule_kind = to_rule_kind(kind);
  if (view == McpListView::Full) {
    memberships_ = state.rule_membership_for_workspace(workspace_id, rule_kind);
    if (state.active_workspace_id() == workspace_id) hits_ = state.rule_engine()->hit_stats(rule_kind);
  } else if (filter.scenario_id) {
    memberships_ = state.rule_membership_for_workspace(workspace_id, rule_kind);
  }
}

const std::vector<std::string>& RuleListingContext::scenario_ids_of(std::string_view rule_id) const {
  const auto it = memberships_.scenarios_by_rule.find(rule_id);
  return it == memberships_.scenarios_by_rule.end() ? kNoScenarios : it->second;
}

RuleListingMeta RuleListingContext::meta(const models::RuleCommon& rule) const {
  RuleListingMeta meta;
  meta.external_key = rule.external_key;
  if (view_ == McpListView::Compact) return meta;
  meta.scenario_ids = scenario_ids_of(rule.id);
  meta.shared = memberships_.shared.contains(rule.id);
  meta.priority = rule.priority;
  meta.tags = rule.tags;
  meta.created_at = mcp_time_text(rule.created_at);
  meta.updated_at = mcp_time_text(rule.updated_at);
  const auto hits = hits_.find(rule.id);
  meta.hit_count = hits == hits_.end() ? 0 : hits->second.hits;
  if (hits != hits_.end() && hits->second.last_hit)
    meta.last_matched_at = mcp_time_text(*hits->second.last_hit);
  return meta;
}

SetRulePriorityOutput set_priority(state::AppState& state, const SetRulePriorityInput& input) {
  const std::string workspace = workspace_or_active(state, input.workspace_id);
  auto set = state.set_rule_priority(workspace, to_rule_kind(input.tool), input.rule_id, input.priority);
  if (!set) return SetRulePriorityOutput{false, std::move(set.error())};
  return SetRulePriorityOutput{true, std::nullopt};
}

AssignRuleOutput assign(state::AppState& state, const AssignRuleInput& input) {
  const std::string workspace = workspace_or_active(state, input.workspace_id);
  auto resolved = input.assignment.resolve();
  if (!resolved) return AssignRuleOutput{false, std::nullopt, std::move(resolved.error())};
  models::RuleAssignmentTarget target;
  if (*resolved) {
    target = std::move(**resolved);
  } else {
    // The active scenario is fixed now, when the call is served.
    auto active = state.workspace_active_scenario_id(workspace);
    if (!active) return AssignRuleOutput{false, std::nullopt, std::string("Workspace not found")};
    target.value = models::RuleAssignmentTarget::Scenario{std::move(*active)};
  }
  const models::RuleKind kind = to_rule_kind(input.tool);
  auto changed = state.set_rule_assignment(workspace, kind, input.rule_id, target, input.assigned);
  if (!changed) return AssignRuleOutput{false, std::nullopt, std::move(changed.error())};

  // Read back after the change, so the answer shows what is stored rather than what was asked.
  auto index = state.rule_membership_for_workspace(workspace, kind);
  RuleMembershipInfo membership;
  if (auto it = index.scenarios_by_rule.find(input.rule_id); it != index.scenarios_by_rule.end())
    membership.scenario_ids = std::move(it->second);
  membership.shared = index.shared.contains(input.rule_id);
  return AssignRuleOutput{true, std::move(membership), std::nullopt};
}

AnnotateRuleOutput annotate(state::AppState& state, const AnnotateRuleInput& input) {
  const std::string workspace = workspace_or_active(state, input.workspace_id);
  state::RuleAnnotationEdit edit;
  edit.tags = input.tags;
  if (input.external_key) {
    if (base::trim_white_space(*input.external_key).empty())
      edit.external_key = std::optional<std::string>{};
    else
      edit.external_key = input.external_key;
  }
  auto set = state.set_rule_annotations(workspace, to_rule_kind(input.tool), input.rule_id, edit);
  if (!set) return AnnotateRuleOutput{false, std::move(set.error())};
  return AnnotateRuleOutput{true, std::nullopt};
}

std::optional<std::string> url_pattern_refusal(std::string_view pattern) {
  if (base::trim_white_space(pattern).empty()) return std::string("URL pattern cannot be empty");
  return std::nullopt;
}

}  // namespace corvane::mcp::tools::rule_common
