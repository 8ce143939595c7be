// The single-rule tools of the five rule kinds, the rule listings and the priority, assignment and
// annotation tools. They validate, store and assign nothing themselves: every change goes through
// the state operation the user interface's rule commands use.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "mcp/tools/rules/records.h"
#include "mcp/tools/tool_handler.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/workspaces/workspace_rules.h"

namespace corvane::mcp::tools {

namespace {

// The tools' own lines go under their module's target.
const std::shared_ptr<spdlog::logger>& tools_logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger("corvane_core::mcp::tools");
  return instance;
}

using rule_common::kind_of;
using rule_common::McpRuleKind;
using rule_common::RuleListingContext;

// The order the engine tries rules in: priority descending (none counts as 0), then the oldest first,
// then the ids' bytes. Stable, so rules equal under all three keep their stored order.
template <class Rule>
void sort_matcher_order(std::vector<Rule>& rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
    const int32_t pa = a.common.priority.value_or(0);
    const int32_t pb = b.common.priority.value_or(0);
    if (pa != pb) return pa > pb;
    if (a.common.created_at != b.common.created_at) return a.common.created_at < b.common.created_at;
    return a.common.id < b.common.id;
  });
}

// Sorts, filters and annotates one kind's rules; `build(rule, meta)` makes the kind's view.
template <class Rule, class Build>
auto rule_infos(const state::AppState& state, std::string_view workspace_id, std::vector<Rule> rules,
                const rule_common::McpRuleFilterInput& filter, McpListView view, Build&& build) {
  sort_matcher_order(rules);
  const RuleListingContext context(state, workspace_id, kind_of<Rule>(), filter, view);
  std::vector<std::invoke_result_t<Build&, const Rule&, rule_tools::RuleListingMeta>> out;
  out.reserve(rules.size());
  const bool filtering = filter.is_present();
  for (const Rule& rule : rules) {
    if (filtering && !filter.matches(rule, context.scenario_ids_of(rule.common.id))) continue;
    out.push_back(build(rule, context.meta(rule)));
  }
  return out;
}

std::optional<std::string_view> workspace_arg(const std::optional<std::string>& id) {
  if (id) return std::string_view(*id);
  return std::nullopt;
}

template <class Output, class Input, class List>
std::expected<Output, JsonRpcError> list_kind(state::AppState& state, const Input& input, List&& list) {
  const McpListView view = view_or_full(input.view);
  auto listed = state.with_workspace_rules_snapshot(
      workspace_arg(input.workspace_id),
      [&](std::string workspace_id,
          state::WorkspaceRulesPayload payload) -> std::expected<Output, std::string> {
        // A filter naming a Scenario the Workspace lacks would list nothing, which reads as "no
        // rules there" rather than as the mistake it is.
        if (input.filter.scenario_id) {
          const std::string_view named = base::trim_white_space(*input.filter.scenario_id);
          if (named.empty()) return std::unexpected(std::string("scenarioId cannot be empty"));
          const models::RuleAssignmentTarget scenario{
              models::RuleAssignmentTarget::Scenario{std::string(named)}};
          if (auto known = state.validate_assignment_target_locked(workspace_id, scenario); !known)
            return std::unexpected(std::move(known.error()));
        }
        Output out;
        out.rules = list(workspace_id, std::move(payload), view);
        out.workspace_id = std::move(workspace_id);
        out.view = echoed_view(view);
        return out;
      });
  // The registry gives the error its code by its message.
  if (!listed) return std::unexpected(JsonRpcError{kInternalError, std::move(listed.error())});
  if (!*listed) return std::unexpected(JsonRpcError{kInternalError, std::move(listed->error())});
  return std::move(**listed);
}

template <class Output, class Rule>
Output add_kind(state::AppState& state, Rule rule, const models::McpRuleAssignmentInput& assignment) {
  if (auto refused = rule_common::url_pattern_refusal(rule.common.url_pattern))
    return Output{"", false, std::move(*refused)};
  auto target = assignment.resolve();
  if (!target) return Output{"", false, std::move(target.error())};
  const std::string id = rule.common.id;
  auto added = state.add_rule_assigned(std::move(rule), std::move(*target));
  if (!added) return Output{"", false, std::move(added.error())};
  return Output{id, true, std::nullopt};
}

// Keeps what only their own tools change: priority, external key, tags and the creation time.
template <class Rule>
void keep_stored(Rule& replacement, const Rule& stored, base::Timestamp now) {
  replacement.common.priority = stored.common.priority;
  replacement.common.external_key = stored.common.external_key;
  replacement.common.tags = stored.common.tags;
  replacement.common.created_at = stored.common.created_at;
  replacement.common.updated_at = now;
}

models::RuleCommon authored(std::string id, std::string name, std::string url_pattern, bool enabled,
                            std::optional<std::string> method) {
  models::RuleCommon c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.url_pattern = std::move(url_pattern);
  c.enabled = enabled;
  c.method = std::move(method);
  return c;
}

// Scripts, block, breakpoint and throttle rules answer the found flag as it is.
template <class Output, class Rule>
Output update_kind(state::AppState& state, std::optional<Rule> stored, Rule replacement,
                   std::string not_found) {
  if (!stored) return Output{false, std::move(not_found)};
  if (auto refused = rule_common::url_pattern_refusal(replacement.common.url_pattern))
    return Output{false, std::move(*refused)};
  keep_stored(replacement, *stored, base::Timestamp::now(state.clock()));
  auto updated = state.update_rule(std::move(replacement));
  if (!updated) return Output{false, std::move(updated.error())};
  return Output{*updated, std::nullopt};
}

}  // namespace

// --- the listings ---

std::vector<rule_tools::MapLocalRuleInfo> CorvaneToolHandler::map_local_rule_infos(
    std::string_view workspace_id, std::vector<models::MapLocalRule> rules,
    const rule_common::McpRuleFilterInput& filter, McpListView view) const {
  return rule_infos(
      *state_, workspace_id, std::move(rules), filter, view,
      [view](const auto& rule, auto meta) { return rule_tools::MapLocalRuleInfo::make(rule, meta, view); });
}

std::vector<rule_tools::BreakpointRuleInfo> CorvaneToolHandler::breakpoint_rule_infos(
    std::string_view workspace_id, std::vector<models::BreakpointRule> rules,
    const rule_common::McpRuleFilterInput& filter, McpListView view) const {
  return rule_infos(
      *state_, workspace_id, std::move(rules), filter, view,
      [view](const auto& rule, auto meta) { return rule_tools::BreakpointRuleInfo::make(rule, meta, view); });
}

std::vector<rule_tools::BlockRuleInfo> CorvaneToolHandler::block_rule_infos(
    std::string_view workspace_id, std::vector<models::BlockRule> rules,
    const rule_common::McpRuleFilterInput& filter, McpListView view) const {
  const state::AppState& state = *state_;
  return rule_infos(
      state, workspace_id, std::move(rules), filter, view, [&state, view](const auto& rule, auto meta) {
        // Only the full view analyses the tunnel; a gap on an intercepted host is none.
        auto gap = detail(
            view, [&] { return state.block_rule_tunnel_gap(rule.common.url_pattern, rule.common.method); });
        return rule_tools::BlockRuleInfo::make(rule, meta, view, gap ? std::move(*gap) : std::nullopt);
      });
}

std::vector<rule_tools::ThrottleRuleInfo> CorvaneToolHandler::throttle_rule_infos(
    std::string_view workspace_id, std::vector<models::ThrottleRule> rules,
    const rule_common::McpRuleFilterInput& filter, McpListView view) const {
  return rule_infos(
      *state_, workspace_id, std::move(rules), filter, view,
      [view](const auto& rule, auto meta) { return rule_tools::ThrottleRuleInfo::make(rule, meta, view); });
}

std::vector<rule_tools::ScriptRuleInfo> CorvaneToolHandler::script_rule_infos(
    std::string_view workspace_id, std::vector<models::ScriptRule> rules,
    const rule_common::McpRuleFilterInput& filter, McpListView view) const {
  return rule_infos(
      *state_, workspace_id, std::move(rules), filter, view,
      [view](const auto& rule, auto meta) { return rule_tools::ScriptRuleInfo::make(rule, meta, view); });
}

std::expected<rule_tools::ListMapLocalRulesOutput, JsonRpcError> CorvaneToolHandler::list_map_local_rules(
    rule_tools::ListMapLocalRulesInput input) const {
  return list_kind<rule_tools::ListMapLocalRulesOutput>(
      *state_, input, [&](const std::string& id, auto payload, auto view) {
        return map_local_rule_infos(id, std::move(payload.map_local), input.filter, view);
      });
}
std::expected<rule_tools::ListBreakpointsOutput, JsonRpcError> CorvaneToolHandler::list_breakpoints(
    rule_tools::ListBreakpointsInput input) const {
  return list_kind<rule_tools::ListBreakpointsOutput>(
      *state_, input, [&](const std::string& id, auto payload, auto view) {
        return breakpoint_rule_infos(id, std::move(payload.breakpoints), input.filter, view);
      });
}
std::expected<rule_tools::ListBlockRulesOutput, JsonRpcError> CorvaneToolHandler::list_block_rules(
    rule_tools::ListBlockRulesInput input) const {
  return list_kind<rule_tools::ListBlockRulesOutput>(
      *state_, input, [&](const std::string& id, auto payload, auto view) {
        return block_rule_infos(id, std::move(payload.block_rules), input.filter, view);
      });
}
std::expected<rule_tools::ListThrottleRulesOutput, JsonRpcError> CorvaneToolHandler::list_throttle_rules(
    rule_tools::ListThrottleRulesInput input) const {
  return list_kind<rule_tools::ListThrottleRulesOutput>(
      *state_, input, [&](const std::string& id, auto payload, auto view) {
        return throttle_rule_infos(id, std::move(payload.throttle_rules), input.filter, view);
      });
}
std::expected<rule_tools::ListScriptRulesOutput, JsonRpcError> CorvaneToolHandler::list_script_rules(
    rule_tools::ListScriptRulesInput input) const {
  return list_kind<rule_tools::ListScriptRulesOutput>(
      *state_, input, [&](const std::string& id, auto payload, auto view) {
        return script_rule_infos(id, std::move(payload.script_rules), input.filter, view);
      });
}

// The five listings over one snapshot, in the canonical tool order.
std::expected<rule_tools::ListRulesOutput, JsonRpcError> CorvaneToolHandler::list_rules(
    rule_tools::ListRulesInput input) const {
  return list_kind<rule_tools::ListRulesOutput>(
      *state_, input, [&](const std::string& id, auto payload, auto view) {
        std::vector<rule_tools::RuleInfo> all;
        const auto append = [&all](auto infos) {
          for (auto& info : infos) all.push_back(rule_tools::RuleInfo{std::move(info)});
        };
        append(map_local_rule_infos(id, std::move(payload.map_local), input.filter, view));
        append(breakpoint_rule_infos(id, std::move(payload.breakpoints), input.filter, view));
        append(block_rule_infos(id, std::move(payload.block_rules), input.filter, view));
        append(throttle_rule_infos(id, std::move(payload.throttle_rules), input.filter, view));
        append(script_rule_infos(id, std::move(payload.script_rules), input.filter, view));
        return all;
      });
}

// --- add ---

rule_tools::AddMapLocalRuleOutput CorvaneToolHandler::add_map_local_rule(
    models::AddMapLocalRuleInput input) const {
  // The id is answered on failure too; it then belongs to no stored rule.
  std::string id = base::new_uuid_v4();
  auto rule = models::new_rule_from(input.rule, id, base::Timestamp::now(state_->clock()));
  auto out = add_kind<rule_tools::AddMapLocalRuleOutput>(*state_, std::move(rule), input.assignment);
  if (!out.success) {
    tools_logger()->error("Failed to add map local rule: {}", out.error.value_or(""));
    out.id = std::move(id);
  }
  return out;
}
rule_tools::AddBreakpointOutput CorvaneToolHandler::add_breakpoint(models::AddBreakpointInput input) const {
  return add_kind<rule_tools::AddBreakpointOutput>(
      *state_, models::new_rule_from(input.rule, base::new_uuid_v4(), base::Timestamp::now(state_->clock())),
      input.assignment);
}
rule_tools::AddBlockRuleOutput CorvaneToolHandler::add_block_rule(models::AddBlockRuleInput input) const {
  return add_kind<rule_tools::AddBlockRuleOutput>(
      *state_, models::new_rule_from(input.rule, base::new_uuid_v4(), base::Timestamp::now(state_->clock())),
      input.assignment);
}
rule_tools::AddThrottleRuleOutput CorvaneToolHandler::add_throttle_rule(
    models::AddThrottleRuleInput input) const {
  return add_kind<rule_tools::AddThrottleRuleOutput>(
      *state_, models::new_rule_from(input.rule, base::new_uuid_v4(), base::Timestamp::now(state_->clock())),
      input.assignment);
}
rule_tools::AddScriptRuleOutput CorvaneToolHandler::add_script_rule(models::AddScriptRuleInput input) const {
  return add_kind<rule_tools::AddScriptRuleOutput>(
      *state_, models::new_rule_from(input.rule, base::new_uuid_v4(), base::Timestamp::now(state_->clock())),
      input.assignment);
}

namespace {

// The not-found text of each kind, for an update or a removal that names no rule of that kind.
std::string rule_not_found(models::RuleKind kind, std::string_view id) {
  switch (kind) {
    case models::RuleKind::MapLocal:
      return fmt::format("Map Local rule not found: {}", id);
    case models::RuleKind::Breakpoints:
      return fmt::format("Breakpoint rule with id '{}' not found", id);
    case models::RuleKind::BlockList:
      return fmt::format("Block rule with id '{}' not found", id);
    case models::RuleKind::NetworkConditioning:
      return fmt::format("Throttle rule with id '{}' not found", id);
    case models::RuleKind::Scripting:
      return fmt::format("Script rule with id '{}' not found", id);
  }
  return fmt::format("Rule not found: {}", id);
}

}  // namespace

// --- update ---

rule_tools::UpdateMapLocalRuleOutput CorvaneToolHandler::update_map_local_rule(
    models::UpdateMapLocalRuleInput input) const {
  auto stored = state_->rule_engine()->get_map_local_by_id(input.id);
  if (!stored) return {false, rule_not_found(models::RuleKind::MapLocal, input.id)};
  if (auto refused = rule_common::url_pattern_refusal(input.url_pattern)) return {false, std::move(*refused)};
  models::MapLocalRule rule;
  rule.common = authored(input.id, std::move(input.name), std::move(input.url_pattern), input.enabled,
                         std::move(input.method));
  rule.source_type = models::to_source_type(input.source_type);
  rule.local_path = std::move(input.local_path);
  rule.remote_url = std::move(input.remote_url);
  rule.body = std::move(input.response.body);
  rule.status_code = input.response.status_code;
  rule.response_headers = std::move(input.response.response_headers);
  rule.match = std::move(input.response.match);
  keep_stored(rule, *stored, base::Timestamp::now(state_->clock()));
  auto updated = state_->update_rule(std::move(rule));
  if (!updated) {
    tools_logger()->error("Failed to update map local rule: {}", updated.error());
    return {false, std::move(updated.error())};
  }
  if (!*updated) return {false, std::string("Map Local rule not found")};
  return {true, std::nullopt};
}
rule_tools::UpdateBreakpointOutput CorvaneToolHandler::update_breakpoint(
    models::UpdateBreakpointInput input) const {
  models::BreakpointRule rule;
  rule.common = authored(input.id, std::move(input.name), std::move(input.url_pattern), input.enabled,
                         std::move(input.method));
  rule.break_request = input.break_request;
  rule.break_response = input.break_response;
  return update_kind<rule_tools::UpdateBreakpointOutput>(
      *state_, state_->rule_engine()->get_breakpoint_by_id(input.id), std::move(rule),
      rule_not_found(models::RuleKind::Breakpoints, input.id));
}
rule_tools::UpdateBlockRuleOutput CorvaneToolHandler::update_block_rule(
    models::UpdateBlockRuleInput input) const {
  models::BlockRule rule;
  rule.common = authored(input.id, std::move(input.name), std::move(input.url_pattern), input.enabled,
                         std::move(input.method));
  rule.action = std::move(input.action);
  rule.client = std::move(input.client);
  return update_kind<rule_tools::UpdateBlockRuleOutput>(
      *state_, state_->rule_engine()->get_block_rule_by_id(input.id), std::move(rule),
      rule_not_found(models::RuleKind::BlockList, input.id));
}
rule_tools::UpdateThrottleRuleOutput CorvaneToolHandler::update_throttle_rule(
    models::UpdateThrottleRuleInput input) const {
  models::ThrottleRule rule;
  rule.common = authored(input.id, std::move(input.name), std::move(input.url_pattern), input.enabled,
                         std::move(input.method));
  rule.request_delay_ms = input.request_delay_ms;
  rule.response_delay_ms = input.response_delay_ms;
  return update_kind<rule_tools::UpdateThrottleRuleOutput>(
      *state_, state_->rule_engine()->get_throttle_rule_by_id(input.id), std::move(rule),
      rule_not_found(models::RuleKind::NetworkConditioning, input.id));
}
rule_tools::UpdateScriptRuleOutput CorvaneToolHandler::update_script_rule(
    models::UpdateScriptRuleInput input) const {
  models::ScriptRule rule;
  rule.common = authored(input.id, std::move(input.name), std::move(input.url_pattern), input.enabled,
                         std::move(input.method));
  rule.script = std::move(input.script);
  rule.run_on_request = input.run_on_request;
  rule.run_on_response = input.run_on_response;
  return update_kind<rule_tools::UpdateScriptRuleOutput>(
      *state_, state_->rule_engine()->get_script_rule_by_id(input.id), std::move(rule),
      rule_not_found(models::RuleKind::Scripting, input.id));
}

// --- remove: a rule of another kind with the id is not this tool's, and gets its not-found text ---

namespace {

template <class Output>
Output remove_kind(state::AppState& state, models::RuleKind kind, const std::string& id) {
  Output out;
  auto removed = state.remove_rule_and_references(kind, id);
  out.success = removed && *removed;
  if (!removed)
    out.error = std::move(removed.error());
  else if (!*removed)
    out.error = rule_not_found(kind, id);
  return out;
}

}  // namespace

rule_tools::RemoveMapLocalRuleOutput CorvaneToolHandler::remove_map_local_rule(
    rule_tools::RemoveMapLocalRuleInput input) const {
  return remove_kind<rule_tools::RemoveMapLocalRuleOutput>(*state_, models::RuleKind::MapLocal, input.id);
}
rule_tools::RemoveBreakpointOutput CorvaneToolHandler::remove_breakpoint(
    rule_tools::RemoveBreakpointInput input) const {
  return remove_kind<rule_tools::RemoveBreakpointOutput>(*state_, models::RuleKind::Breakpoints, input.id);
}
rule_tools::RemoveBlockRuleOutput CorvaneToolHandler::remove_block_rule(
    rule_tools::RemoveBlockRuleInput input) const {
  return remove_kind<rule_tools::RemoveBlockRuleOutput>(*state_, models::RuleKind::BlockList, input.id);
}
rule_tools::RemoveThrottleRuleOutput CorvaneToolHandler::remove_throttle_rule(
    rule_tools::RemoveThrottleRuleInput input) const {
  return remove_kind<rule_tools::RemoveThrottleRuleOutput>(*state_, models::RuleKind::NetworkConditioning,
                                                           input.id);
}
rule_tools::RemoveScriptRuleOutput CorvaneToolHandler::remove_script_rule(
    rule_tools::RemoveScriptRuleInput input) const {
  return remove_kind<rule_tools::RemoveScriptRuleOutput>(*state_, models::RuleKind::Scripting, input.id);
}

// --- priority, assignment, annotations ---

rule_common::SetRulePriorityOutput CorvaneToolHandler::set_rule_priority(
    rule_common::SetRulePriorityInput input) const {
  return rule_common::set_priority(*state_, input);
}
rule_common::AssignRuleOutput CorvaneToolHandler::assign_rule(rule_common::AssignRuleInput input) const {
  return rule_common::assign(*state_, input);
}
rule_common::AnnotateRuleOutput CorvaneToolHandler::annotate_rule(
    rule_common::AnnotateRuleInput input) const {
  return rule_common::annotate(*state_, input);
}

}  // namespace corvane::mcp::tools
