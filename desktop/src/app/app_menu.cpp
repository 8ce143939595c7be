// The menu bar from the engine's lists, and what its clicks do.

#include "app/app_menu.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "base/blocking_pool.h"
#include "commands/scenarios.h"
#include "commands/workspaces.h"
#include "shell/menu_render.h"
#include "state/app_state.h"
#include "state/scenarios/scenarios.h"

namespace corvane::app {

namespace {
// Prefixes of the list entries' ids. handle_menu_event strips one and takes the rest as the
// target, so "workspace_switch:w1" selects workspace w1. The rendered menu must use the same
// prefixes, or its clicks match nothing and are ignored.
constexpr std::string_view kWorkspaceSwitch = "workspace_switch:";
constexpr std::string_view kScenarioSwitch = "scenario_switch:";
}  // namespace

desktop::menus::SwitcherData switcher_data(const state::AppState& state) {
  desktop::menus::SwitcherData data;
  data.active_workspace_id = state.active_workspace_id();
  for (const auto& w : state.workspaces()) data.workspaces.push_back({w.id, w.name});
  // Scenarios belong to the active workspace. Without a registry for it the list stays empty and
  // no scenario is marked active.
  if (auto registry = state.scenario_registry(data.active_workspace_id)) {
    for (const auto& s : registry->scenarios) data.scenarios.push_back({s.id, s.metadata.name});
    // An empty id means that no scenario is active, so the field is left unset and not filled with
    // an empty string.
    if (!registry->active_scenario_id.empty()) data.active_scenario_id = registry->active_scenario_id;
  }
  return data;
}

// Returns the error text, or nothing on success. It must run before refresh_app_menu, which
// addresses the two switchers by the ids given here.
std::optional<std::string> install_app_menu(shell::Shell& shell, desktop::Locale locale,
                                            const state::AppState& state) {
  auto bar = shell::render_menu_bar(desktop::menus::app_menu(locale, switcher_data(state)));
  // The two switchers get ids of their own, so a change of the lists refills them in place.
  const std::string_view title = desktop::i18n::translate(locale, "workspaces.title");
  // The submenu is recognised by its translated title and exactly two children. Adding a third
  // child or changing the title's key in the menu alone makes the installation fail with the
  // message below.
  const auto workspaces = std::find_if(bar.begin(), bar.end(), [&](const shell::MenuItem& item) {
    return item.text == title && item.children.size() == 2;
  });
  if (workspaces == bar.end()) return std::string("the application menu has no Workspaces submenu");
  // Position decides the meaning: the workspace switcher comes first, the scenario switcher
  // second. Swapping them in the menu would make each refresh fill the wrong list.
  workspaces->children[0].id = std::string(kWorkspaceSwitcherMenu);
  workspaces->children[1].id = std::string(kScenarioSwitcherMenu);
  return shell.set_app_menu(std::move(bar));
}

void refresh_app_menu(shell::Shell& shell, const state::AppState& state, bool menu_built) {
  if (!menu_built) {
    spdlog::warn("Cannot refresh the Workspaces menu before the application menu is built");
    return;
  }
  const auto data = switcher_data(state);
  // The entries only: a switcher's title is not theirs to change.
  const desktop::Locale any{};
  // Both lists come from one snapshot, and a failure here is only logged, so the scenario list is
  // still refreshed.
  if (auto error = shell.set_app_submenu(
          kWorkspaceSwitcherMenu, shell::render_menu_bar(desktop::menus::workspace_switcher(any, data))))
    spdlog::error("Failed to refresh application workspace menu: {}", *error);
  if (auto error = shell.set_app_submenu(
          kScenarioSwitcherMenu, shell::render_menu_bar(desktop::menus::scenario_switcher(any, data))))
    spdlog::error("Failed to refresh application scenario menu: {}", *error);
}

namespace {

struct MenuEvent {
  std::string_view id;
  std::string_view event;
  std::optional<std::string_view> payload;  // a JSON string; none: null
  // A format string applied at run time, so the compiler does not check it against its single
  // argument, the error text.
  std::string_view failure;                 // the log line when the event cannot be sent
};

// Matched on the whole id. Several ids may share an event and payload, as about and help_about do.
constexpr MenuEvent kMenuEvents[] = {
    {"tools_map_local", "menu-open-tool", "mapLocal", "Failed to emit menu-open-tool: {}"},
    {"tools_breakpoints", "menu-open-tool", "breakpoints", "Failed to emit menu-open-tool: {}"},
    {"tools_block_list", "menu-open-tool", "blockList", "Failed to emit menu-open-tool: {}"},
    {"tools_network_conditioning", "menu-open-tool", "networkConditioning",
     "Failed to emit menu-open-tool: {}"},
    {"tools_scripting", "menu-open-tool", "scripting", "Failed to emit menu-open-tool: {}"},
    {"tools_diff", "menu-open-tool", "diff", "Failed to emit menu-open-tool: {}"},
    {"tools_json_tools", "menu-open-tool", "jsonTools", "Failed to emit menu-open-tool: {}"},
    {"app_settings", "menu-open-settings", std::nullopt, "Failed to emit menu-open-settings: {}"},
    {"about", "menu-open-settings", "about", "Failed to emit menu-open-settings (about): {}"},
    {"help_about", "menu-open-settings", "about", "Failed to emit menu-open-settings (about): {}"},
    {"view_clear_requests", "menu-clear-requests", std::nullopt, "Failed to emit menu-clear-requests: {}"},
};

void switch_failed(shell::Shell& shell, std::string_view event, const std::string& message) {
  // Nobody to tell when this fails: the log line above has it.
  (void)shell.emit(event, nlohmann::json(message).dump());
}

}  // namespace

void handle_menu_event(shell::Shell& shell, const std::shared_ptr<state::AppState>& state,
                       std::string_view id) {
  spdlog::debug("Menu event: MenuEvent {{ id: \"{}\" }}", id);
  for (const MenuEvent& entry : kMenuEvents) {
    if (entry.id != id) continue;
    // The event takes JSON text: mapLocal is sent with its quotes, and an entry without a payload
    // sends null.
    const std::string payload = entry.payload ? nlohmann::json(*entry.payload).dump() : "null";
    if (auto error = shell.emit(entry.event, payload)) spdlog::error(fmt::runtime(entry.failure), *error);
    return;
  }
  // The fixed entries above need no state and work without it; only the switches stop here.
  if (!state) return;
  // The size check rejects a bare prefix, which would otherwise ask for a workspace with an empty
  // id.
  if (id.starts_with(kWorkspaceSwitch) && id.size() > kWorkspaceSwitch.size()) {
    std::string workspace(id.substr(kWorkspaceSwitch.size()));
    // The switch runs on the pool, so the menu callback returns without waiting. The task owns a
    // copy of the id, since the view may not outlive this call, and shares the state; the shell is
    // held by reference and must outlive the task.
    base::blocking_pool().post([&shell, state, workspace] {
      if (auto done = commands::workspaces::set_active_workspace(state, workspace); !done) {
        spdlog::error("Failed to switch workspace from native menu: {}", done.error());
        switch_failed(shell, "workspace:switch-failed", done.error());
      }
    });
  } else if (id.starts_with(kScenarioSwitch) && id.size() > kScenarioSwitch.size()) {
    std::string scenario(id.substr(kScenarioSwitch.size()));
    base::blocking_pool().post([&shell, state, scenario] {
      // The active workspace is read when the task runs, not when the click arrives.
      if (auto done = commands::scenarios::activate_scenario(state, state->active_workspace_id(), scenario);
          !done) {
        spdlog::error("Failed to switch scenario from native menu: {}", done.error());
        switch_failed(shell, "scenario:switch-failed", done.error());
      }
    });
  }
}

}  // namespace corvane::app
