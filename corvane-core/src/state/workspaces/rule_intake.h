#pragma once
// How stored rules reach the rule engine. The start-up load and every later reload read the active
// workspace's five rule files and hand each record to the engine through this interface, so the
// loaders do not depend on the engine's own header.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "models/rule_common.h"
#include "models/rule_kind.h"
#include "models/scenario_tools.h"
#include "models/workspace.h"

namespace corvane::rules {
class RuleEngine;
}

namespace corvane::state {

class RuleIntake {
 public:
  virtual ~RuleIntake() = default;
  // Empties the engine, runs `load` with snapshot rebuilds held off, then rebuilds each tool once.
  virtual void bulk_load(const std::function<void()>& load) = 0;
  // The engine's message when it refuses the rule.
  virtual std::expected<void, std::string> add(models::AnyRule rule) = 0;
  virtual std::size_t rule_count(models::RuleKind kind) const = 0;
  // The rules in force: the active scenario's plus the shared ones, and the tool switches.
  virtual void set_active_rules(const models::ScenarioRuleRefs& rules,
                                const models::ScenarioToolStates& tools) = 0;
};

// The engine behind the interface; the state's own engine is fed through this unless a test
// passes an intake of its own.
std::shared_ptr<RuleIntake> engine_rule_intake(std::shared_ptr<rules::RuleEngine> engine);

// The files the reset of persisted data deletes, in order (the last two are folders).
inline constexpr std::string_view kResetFiles[] = {
    "health_settings.json", "proxy_settings.json", "mcp_settings.json",
    "mcp_auth_token",       "network_config.json", "ssl_hosts.json",
    "workspaces.json",      "saved_filters.json",  "client_catalog.json"};
inline constexpr std::string_view kResetFolders[] = {"workspaces", "tools"};

}  // namespace corvane::state
