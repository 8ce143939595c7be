// The menu bar from the engine's lists, and what its clicks do.

#include "app/app_menu.h"

#include <spdlog/spdlog.h>

#include <string>

#include "base/blocking_pool.h"
#include "commands/scenarios.h"
#include "commands/workspaces.h"
#include "shell/menu_render.h"
#include "state/app_state.h"

namespace corvane::app {

namespace {
constexpr std::string_view kWorkspaceSwitch = "workspace_switch:";
constexpr std::string_view kScenarioSwitch = "scenario_switch:";
}  // namespace

desktop::menus::SwitcherData switcher_data(const state::AppState& state) {
  desktop::menus::SwitcherData data;
  data.active_workspace_id = state.active_workspace_id();
  for (const auto& w : state.workspaces()) data.workspaces.push_back({w.id, w.name});
  if (auto registry = state.scenario_registry(data.active_workspace_id)) {
    for (const auto& s : registry->scenarios) data.scenarios.push_back({s.id, s.metadata.name});
    if (!registry->active_scenario_id.empty()) data.active_scenario_id = registry->active_scenario_id;
  }
  return data;
}

void install_app_menu(shell::Shell& shell, desktop::Locale locale, const state::AppState& state) {
  const auto root = desktop::menus::app_menu(locale, switcher_data(state));
  if (auto error = shell.set_app_menu(shell::render_menu_bar(root)))
    spdlog::warn("Failed to set the application menu: {}", *error);
}

void handle_menu_event(const std::shared_ptr<state::AppState>& state, std::string_view id) {
  if (!state) return;
  if (id.starts_with(kWorkspaceSwitch)) {
    std::string workspace(id.substr(kWorkspaceSwitch.size()));
    base::blocking_pool().post([state, workspace] {
      if (auto done = commands::workspaces::set_active_workspace(state, workspace); !done)
        spdlog::warn("Failed to switch workspace from the menu: {}", done.error());
    });
  } else if (id.starts_with(kScenarioSwitch)) {
    std::string scenario(id.substr(kScenarioSwitch.size()));
    base::blocking_pool().post([state, scenario] {
      if (auto done = commands::scenarios::activate_scenario(state, state->active_workspace_id(), scenario);
          !done)
        spdlog::warn("Failed to switch scenario from the menu: {}", done.error());
    });
  } else {
    spdlog::info("Menu item {} has no action in this build", id);
  }
}

}  // namespace corvane::app
