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
#include "models/rule_kind.h"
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

std::optional<std::string_view> workspace_arg(const std::optional<std::string>& id) {
  if (id) return std::string_view(*id);
  return std::nullopt;
}

template <class Output, class Input, class List>
std::expected<Output, JsonRpcError> list_kind(state::AppState& state, const Input& input, List&& list) {
  const McpListView view = view_or_full(input.view);
  auto listed = state.with_workspace_rules_snapshot(
      workspace_arg(input.workspace_id),
      [&](const state::WorkspaceWriteGuard& lock, std::string workspace_id,
          state::WorkspaceRulesPayload payload) -> std::expected<Output, std::string> {
        // A filter naming a Scenario the Workspace lacks would list nothing, which reads as "no
        // rules there" rather than as the mistake it is.
        if (input.filter.scenario_id) {
          const std::string_view named = base::trim_white_space(*input.filter.scenario_id);
          if (named.empty()) return std::unexpected(std::string("scenarioId cannot be empty"));
          const models::RuleAssignmentTarget scenario{
              models::RuleAssignmentTarget::Scenario{std::string(named)}};
          if (auto known = state.validate_assignment_target_locked(lock, workspace_id, scenario); !known)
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

// The authored fields an update input replaces, as the kind's rule; the stored fields are the caller's.
template <class Fields>
typename Fields::Rule replacement_of(models::UpdateRuleInput<Fields> input) {
  std::string id = std::move(input.id);
  auto rule = models::rule_from<Fields>(std::move(input));
  rule.common.id = std::move(id);
  return rule;
}

// The not-found text of each kind, for an update or a removal that names no rule of that kind.
template <class Rule>
std::string rule_not_found(std::string_view id) {
  return fmt::format(fmt::runtime(models::RuleKindTraits<Rule>::kToolNotFound), id);
}

}  // namespace

// --- the listings ---

template <class Rule>
std::vector<rule_tools::InfoOf<Rule>> CorvaneToolHandler::rule_infos(
    std::string_view workspace_id, std::vector<Rule> rules, const rule_common::McpRuleFilterInput& filter,
    McpListView view) const {
  const state::AppState& state = *state_;
  sort_matcher_order(rules);
  const RuleListingContext context(state, workspace_id, kind_of<Rule>(), filter, view);
  std::vector<rule_tools::InfoOf<Rule>> out;
  out.reserve(rules.size());
  const bool filtering = filter.is_present();
  for (const Rule& rule : rules) {
    if (filtering && !filter.matches(rule, context.scenario_ids_of(rule.common.id))) continue;
    if constexpr (models::RuleKindTraits<Rule>::kListsTunnelGap) {
      // Only the full view analyses the tunnel; a gap on an intercepted host is none.
      auto gap = detail(
          view, [&] { return state.block_rule_tunnel_gap(rule.common.url_pattern, rule.common.method); });
      out.push_back(rule_tools::BlockRuleInfo::make(rule, context.meta(rule), view,
                                                    gap ? std::move(*gap) : std::nullopt));
    } else {
      out.push_back(rule_tools::InfoOf<Rule>::make(rule, context.meta(rule), view));
    }
  }
  return out;
}

template <class Rule>
std::expected<rule_tools::ListOutputOf<Rule>, JsonRpcError> CorvaneToolHandler::list_kind_rules(
    rule_tools::ListInputOf<Rule> input) const {
  return list_kind<rule_tools::ListOutputOf<Rule>>(
      *state_, input, [&](const std::string& id, auto payload, auto view) {
        return rule_infos(id, std::move(payload.template get<Rule>()), input.filter, view);
      });
}

// The five listings over one snapshot, in the canonical tool order.
std::expected<rule_tools::ListRulesOutput, JsonRpcError> CorvaneToolHandler::list_rules(
    rule_tools::ListRulesInput input) const {
  return list_kind<rule_tools::ListRulesOutput>(
      *state_, input, [&](const std::string& id, auto payload, auto view) {
        std::vector<rule_tools::RuleInfo> all;
        models::for_each_rule_kind([&]<class Rule>(std::type_identity<Rule>) {
          for (auto& info : rule_infos(id, std::move(payload.template get<Rule>()), input.filter, view))
            all.push_back(rule_tools::RuleInfo{std::move(info)});
        });
        return all;
      });
}

// --- add, update, remove ---

template <class Rule>
rule_tools::AddOutputOf<Rule> CorvaneToolHandler::add_rule(
    typename rule_tools::RuleNames<Rule>::AddInput input) const {
  std::string id = base::new_uuid_v4();
  auto rule = models::new_rule_from(input.rule, id, base::Timestamp::now(state_->clock()));
  auto out = add_kind<rule_tools::AddOutputOf<Rule>>(*state_, std::move(rule), input.assignment);
  if constexpr (models::RuleKindTraits<Rule>::kAddAnswersNewId) {
    // The id is answered on failure too; it then belongs to no stored rule.
    if (!out.success) {
      tools_logger()->error("Failed to add map local rule: {}", out.error.value_or(""));
      out.id = std::move(id);
    }
  }
  return out;
}

// A Map Local update says so when the rule went away meanwhile; the other kinds answer the found
// flag as it is.
template <class Rule>
rule_tools::UpdateOutputOf<Rule> CorvaneToolHandler::update_rule(
    typename rule_tools::RuleNames<Rule>::UpdateInput input) const {
  auto stored = state_->rule_engine()->get<Rule>(input.id);
  if (!stored) return {false, rule_not_found<Rule>(input.id)};
  if (auto refused = rule_common::url_pattern_refusal(input.url_pattern)) return {false, std::move(*refused)};
  Rule rule = replacement_of(std::move(input));
  keep_stored(rule, *stored, base::Timestamp::now(state_->clock()));
  auto updated = state_->update_rule(std::move(rule));
  if (!updated) {
    if constexpr (models::RuleKindTraits<Rule>::kUpdateNamesVanished)
      tools_logger()->error("Failed to update map local rule: {}", updated.error());
    return {false, std::move(updated.error())};
  }
  if constexpr (models::RuleKindTraits<Rule>::kUpdateNamesVanished)
    if (!*updated) return {false, std::string("Map Local rule not found")};
  return {*updated, std::nullopt};
}

// A rule of another kind with the id is not this tool's, and gets its not-found text.
template <class Rule>
rule_tools::RemoveOutputOf<Rule> CorvaneToolHandler::remove_rule(
    rule_tools::RemoveInputOf<Rule> input) const {
  rule_tools::RemoveOutputOf<Rule> out;
  auto removed = state_->remove_rule_and_references(models::kind_of<Rule>, input.id);
  out.success = removed && *removed;
  if (!removed)
    out.error = std::move(removed.error());
  else if (!*removed)
    out.error = rule_not_found<Rule>(input.id);
  return out;
}

#define CORVANE_RULE_TOOLS(Rule)                                                      \
  template rule_tools::AddOutputOf<Rule> CorvaneToolHandler::add_rule<Rule>(          \
      typename rule_tools::RuleNames<Rule>::AddInput) const;                          \
  template rule_tools::UpdateOutputOf<Rule> CorvaneToolHandler::update_rule<Rule>(    \
      typename rule_tools::RuleNames<Rule>::UpdateInput) const;                       \
  template rule_tools::RemoveOutputOf<Rule> CorvaneToolHandler::remove_rule<Rule>(    \
      rule_tools::RemoveInputOf<Rule>) const;                                         \
  template std::expected<rule_tools::ListOutputOf<Rule>, JsonRpcError>                \
      CorvaneToolHandler::list_kind_rules<Rule>(rule_tools::ListInputOf<Rule>) const; \
  template std::vector<rule_tools::InfoOf<Rule>> CorvaneToolHandler::rule_infos(      \
      std::string_view, std::vector<Rule>, const rule_common::McpRuleFilterInput&, McpListView) const;
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_RULE_TOOLS)
#undef CORVANE_RULE_TOOLS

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
