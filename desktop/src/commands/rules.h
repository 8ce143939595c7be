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

// The active rules of each tool: those the shared references or the active scenario hold.
std::vector<models::MapLocalRule> get_map_local_rules(const State& state);
std::vector<models::BreakpointRule> get_breakpoints(const State& state);
std::vector<models::BlockRule> get_block_rules(const State& state);
std::vector<models::ThrottleRule> get_throttle_rules(const State& state);
std::vector<models::ScriptRule> get_script_rules(const State& state);

// No target assigns to the active scenario. A refused assignment leaves no trace of the rule.
std::expected<void, std::string> add_map_local_rule(const State& state, models::MapLocalRule rule,
                                                    Target target);
std::expected<void, std::string> add_breakpoint(const State& state, models::BreakpointRule rule,
                                                Target target);
std::expected<void, std::string> add_block_rule(const State& state, models::BlockRule rule, Target target);
std::expected<void, std::string> add_throttle_rule(const State& state, models::ThrottleRule rule,
                                                   Target target);
std::expected<void, std::string> add_script_rule(const State& state, models::ScriptRule rule, Target target);

// False when no stored rule has the record's id. Priority, externalKey and tags stay the stored ones.
std::expected<bool, std::string> update_map_local_rule(const State& state, models::MapLocalRule rule);
std::expected<bool, std::string> update_breakpoint(const State& state, models::BreakpointRule rule);
std::expected<bool, std::string> update_block_rule(const State& state, models::BlockRule rule);
std::expected<bool, std::string> update_throttle_rule(const State& state, models::ThrottleRule rule);
std::expected<bool, std::string> update_script_rule(const State& state, models::ScriptRule rule);

// False when no rule of the tool had the id; a registry that cannot be written fails with its message.
std::expected<bool, std::string> remove_map_local_rule(const State& state, const std::string& id);
std::expected<bool, std::string> remove_breakpoint(const State& state, const std::string& id);
std::expected<bool, std::string> remove_block_rule(const State& state, const std::string& id);
std::expected<bool, std::string> remove_throttle_rule(const State& state, const std::string& id);
std::expected<bool, std::string> remove_script_rule(const State& state, const std::string& id);

// Each switches its tool in the active scenario and logs "{label} enabled: {value}"; a switch that
// cannot be stored is only logged by the engine.
void set_map_local_enabled(const State& state, bool enabled);
void set_breakpoints_enabled(const State& state, bool enabled);
void set_block_list_enabled(const State& state, bool enabled);
void set_network_conditioning_enabled(const State& state, bool enabled);
void set_scripting_enabled(const State& state, bool enabled);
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
