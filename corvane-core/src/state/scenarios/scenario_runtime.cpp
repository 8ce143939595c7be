// The active scenario made the engine's rule set, and the active workspace's rules loaded again.

#include "state/workspaces/rule_intake.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <string_view>

#include "base/ascii.h"
#include "base/limits.h"
#include "base/log_url.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "network/settings_file.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/hosts/ssl_hosts_file.h"
#include "state/json_payload.h"
#include "state/traffic/saved_filters.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/save.h"

namespace corvane::state {

void AppStateScenarios::reload_active_workspace_rules_locked(const WorkspaceWriteGuard& workspace_lock) {
  apply_active_scenario_runtime_locked(workspace_lock);
  app().load_active_workspace_rules();
}

void AppStateScenarios::reload_active_workspace_rules() {
  std::lock_guard lock(fields().workspace_write_lock);
  reload_active_workspace_rules_locked(lock);
}

void AppStateScenarios::apply_active_scenario_runtime_locked(const WorkspaceWriteGuard& workspace_lock) {
  const std::string workspace = app().active_workspace_id();
  std::optional<models::Scenario> active;
  models::ScenarioRuleRefs shared;
  {
    std::shared_lock lock(fields().scenario_registries_mu);
    if (auto it = fields().scenario_registries.find(workspace); it != fields().scenario_registries.end()) {
      for (const auto& s : it->second.scenarios) {
        if (s.id != it->second.active_scenario_id) continue;
        active = s;
        shared = it->second.shared_rule_refs;
        break;
      }
    }
  }
  if (!active) {
    if (fields().rule_intake != nullptr) fields().rule_intake->set_active_rules({}, {});
    return;
  }
  const models::ToolsEnabledConfig tools{active->tool_states};
  app().set_tool_states(tools.switches);
  if (fields().rule_intake != nullptr)
    fields().rule_intake->set_active_rules(shared.union_with(active->rule_refs), tools.switches);
  fields().saver.save_tools_enabled(app().workspace_folder(workspace), tools);
  // Built from the switches in force, and only when a window listens.
  fields().events.emit_with("tools:enabled-updated", [this] {
    return Json<models::ToolsEnabledConfig>{models::ToolsEnabledConfig{app().tool_states()}};
  });
}

}  // namespace corvane::state
