#pragma once
// The bodies of the rule tool commands of the active workspace (list, add, update, remove and the
// switch of each of the five tools), of the priority and assignment edits in any workspace, and
// of the two pattern checks. Each calls one operation of the application state, which does every
// check, file write and event; messages pass through unchanged.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "models/rule_analyses.h"
#include "models/rule_common.h"
#include "models/scenario_tools.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::rules {

using State = std::shared_ptr<state::AppState>;
using Target = std::optional<models::RuleAssignmentTarget>;

// The commands every tool has, one set per rule record; the command table binds each kind's names.
// The active rules: those the shared references or the active scenario hold.
template <class Rule>
std::vector<Rule> get_rules(const State& state);
// No target assigns to the active scenario. A refused assignment leaves no trace of the rule.
template <class Rule>
std::expected<void, std::string> add_rule(const State& state, Rule rule, Target target);
// False when no stored rule has the record's id. Priority, externalKey and tags stay the stored ones.
template <class Rule>
std::expected<bool, std::string> update_rule(const State& state, Rule rule);
// False when no rule of the tool had the id; a registry that cannot be written fails with its message.
template <class Rule>
std::expected<bool, std::string> remove_rule(const State& state, const std::string& id);
// Switches the tool in the active scenario and logs "{tool label} enabled: {value}"; a switch that
// cannot be stored is only logged by the engine.
template <class Rule>
void set_tool_enabled(const State& state, bool enabled);

// The five switches in force in the engine.
models::ScenarioToolStates get_tools_enabled(const State& state);

// False for an empty pattern or one holding any Unicode white space; otherwise whether the rule
// engine accepts it.
bool validate_rule_url_pattern(const std::string& url_pattern);
std::optional<models::BlockTunnelGap> check_block_rule_tunnel_gap(const State& state,
                                                                  const std::string& url_pattern,
                                                                  const std::optional<std::string>& method);

// In any workspace; no priority removes it.
std::expected<void, std::string> set_rule_priority(const State& state, const std::string& workspace_id,
                                                   models::RuleKind kind, const std::string& rule_id,
                                                   std::optional<int32_t> priority);
std::expected<void, std::string> set_rule_assignment(const State& state, const std::string& workspace_id,
                                                     models::RuleKind kind, const std::string& rule_id,
                                                     const models::RuleAssignmentTarget& target,
                                                     bool assigned);

// The automation hook, refused in this program.
std::expected<void, std::string> e2e_get_blocked_request_rule();

}  // namespace corvane::commands::rules
