// The bodies of the rule tool commands.

#include "commands/rules.h"

#include <spdlog/spdlog.h>

#include "base/unicode.h"
#include "rules/engine.h"
#include "state/app_state.h"

namespace corvane::commands::rules {

namespace {

template <class Rule>
std::expected<void, std::string> add(const State& state, Rule rule, Target target) {
  return state->add_rule_assigned(std::move(rule), std::move(target));
}

template <class Rule>
std::expected<bool, std::string> update(const State& state, Rule rule) {
  return state->update_rule(std::move(rule));
}

void set_switch(const State& state, models::RuleKind kind, std::string_view label, bool enabled) {
  state->set_tool_enabled(kind, enabled);
  spdlog::info("{} enabled: {}", label, enabled);
}

bool holds_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto step = base::decode_utf8_step(text, at);
    if (step.valid && base::is_white_space(step.value)) return true;
    at += step.length;
  }
  return false;
}

}  // namespace

std::vector<models::MapLocalRule> get_map_local_rules(const State& state) {
  return state->active_map_local_rules();
}
std::vector<models::BreakpointRule> get_breakpoints(const State& state) {
  return state->active_breakpoints();
}
std::vector<models::BlockRule> get_block_rules(const State& state) {
  return state->active_block_rules();
}
std::vector<models::ThrottleRule> get_throttle_rules(const State& state) {
  return state->active_throttle_rules();
}
std::vector<models::ScriptRule> get_script_rules(const State& state) {
  return state->active_script_rules();
}

std::expected<void, std::string> add_map_local_rule(const State& state, models::MapLocalRule rule,
                                                    Target target) {
  return add(state, std::move(rule), std::move(target));
}
std::expected<void, std::string> add_breakpoint(const State& state, models::BreakpointRule rule,
                                                Target target) {
  return add(state, std::move(rule), std::move(target));
}
std::expected<void, std::string> add_block_rule(const State& state, models::BlockRule rule, Target target) {
  return add(state, std::move(rule), std::move(target));
}
std::expected<void, std::string> add_throttle_rule(const State& state, models::ThrottleRule rule,
                                                   Target target) {
  return add(state, std::move(rule), std::move(target));
}
std::expected<void, std::string> add_script_rule(const State& state, models::ScriptRule rule, Target target) {
  return add(state, std::move(rule), std::move(target));
}

std::expected<bool, std::string> update_map_local_rule(const State& state, models::MapLocalRule rule) {
  return update(state, std::move(rule));
}
std::expected<bool, std::string> update_breakpoint(const State& state, models::BreakpointRule rule) {
  return update(state, std::move(rule));
}
std::expected<bool, std::string> update_block_rule(const State& state, models::BlockRule rule) {
  return update(state, std::move(rule));
}
std::expected<bool, std::string> update_throttle_rule(const State& state, models::ThrottleRule rule) {
  return update(state, std::move(rule));
}
std::expected<bool, std::string> update_script_rule(const State& state, models::ScriptRule rule) {
  return update(state, std::move(rule));
}

std::expected<bool, std::string> remove_map_local_rule(const State& state, const std::string& id) {
  return state->remove_rule_and_references(models::RuleKind::MapLocal, id);
}
std::expected<bool, std::string> remove_breakpoint(const State& state, const std::string& id) {
  return state->remove_rule_and_references(models::RuleKind::Breakpoints, id);
}
std::expected<bool, std::string> remove_block_rule(const State& state, const std::string& id) {
  return state->remove_rule_and_references(models::RuleKind::BlockList, id);
}
std::expected<bool, std::string> remove_throttle_rule(const State& state, const std::string& id) {
  return state->remove_rule_and_references(models::RuleKind::NetworkConditioning, id);
}
std::expected<bool, std::string> remove_script_rule(const State& state, const std::string& id) {
  return state->remove_rule_and_references(models::RuleKind::Scripting, id);
}

void set_map_local_enabled(const State& state, bool enabled) {
  set_switch(state, models::RuleKind::MapLocal, "Map Local", enabled);
}
void set_breakpoints_enabled(const State& state, bool enabled) {
  set_switch(state, models::RuleKind::Breakpoints, "Breakpoints", enabled);
}
void set_block_list_enabled(const State& state, bool enabled) {
  set_switch(state, models::RuleKind::BlockList, "Block List", enabled);
}
void set_network_conditioning_enabled(const State& state, bool enabled) {
  set_switch(state, models::RuleKind::NetworkConditioning, "Network Conditioning", enabled);
}
void set_scripting_enabled(const State& state, bool enabled) {
  set_switch(state, models::RuleKind::Scripting, "Scripting", enabled);
}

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
