// The bodies of the rule tool commands.

#include "commands/rules.h"

#include <spdlog/spdlog.h>

#include "base/unicode.h"
#include "models/rule_kind.h"
#include "rules/engine.h"
#include "state/app_state.h"

namespace corvane::commands::rules {

namespace {

bool holds_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto step = base::decode_utf8_step(text, at);
    if (step.valid && base::is_white_space(step.value)) return true;
    at += step.length;
  }
  return false;
}

}  // namespace

template <class Rule>
std::vector<Rule> get_rules(const State& state) {
  return state->active_rules<Rule>();
}

template <class Rule>
std::expected<void, std::string> add_rule(const State& state, Rule rule, Target target) {
  return state->add_rule_assigned(std::move(rule), std::move(target));
}

template <class Rule>
std::expected<bool, std::string> update_rule(const State& state, Rule rule) {
  return state->update_rule(std::move(rule));
}

template <class Rule>
std::expected<bool, std::string> remove_rule(const State& state, const std::string& id) {
  return state->remove_rule_and_references(models::kind_of<Rule>, id);
}

template <class Rule>
void set_tool_enabled(const State& state, bool enabled) {
  state->set_tool_enabled(models::kind_of<Rule>, enabled);
  spdlog::info("{} enabled: {}", models::RuleKindTraits<Rule>::kToolLabel, enabled);
}

#define CORVANE_RULE_COMMANDS(Rule)                                                              \
  template std::vector<Rule> get_rules(const State&);                                            \
  template std::expected<void, std::string> add_rule(const State&, Rule, Target);                \
  template std::expected<bool, std::string> update_rule(const State&, Rule);                     \
  template std::expected<bool, std::string> remove_rule<Rule>(const State&, const std::string&); \
  template void set_tool_enabled<Rule>(const State&, bool);
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_RULE_COMMANDS)
#undef CORVANE_RULE_COMMANDS

models::ScenarioToolStates get_tools_enabled(const State& state) {
  return state->tool_states();
}

bool validate_rule_url_pattern(const std::string& url_pattern) {
  if (url_pattern.empty() || holds_white_space(url_pattern)) return false;
  return corvane::rules::RuleEngine::validate_url_pattern(url_pattern).has_value();
}

std::optional<models::BlockTunnelGap> check_block_rule_tunnel_gap(const State& state,
                                                                  const std::string& url_pattern,
                                                                  const std::optional<std::string>& method) {
  return state->block_rule_tunnel_gap(url_pattern, method);
}

std::expected<void, std::string> set_rule_priority(const State& state, const std::string& workspace_id,
                                                   models::RuleKind kind, const std::string& rule_id,
                                                   std::optional<int32_t> priority) {
  return state->set_rule_priority(workspace_id, kind, rule_id, priority);
}

std::expected<void, std::string> set_rule_assignment(const State& state, const std::string& workspace_id,
                                                     models::RuleKind kind, const std::string& rule_id,
                                                     const models::RuleAssignmentTarget& target,
                                                     bool assigned) {
  return state->set_rule_assignment(workspace_id, kind, rule_id, target, assigned);
}

std::expected<void, std::string> e2e_get_blocked_request_rule() {
  return std::unexpected(std::string("e2e_get_blocked_request_rule is only available in debug builds"));
}

}  // namespace corvane::commands::rules
