#pragma once
// The application menu of the running program: built from the engine's workspaces and scenarios
// in the desktop's language, and the one listener every click of our own items reaches.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/i18n.h"
#include "desktop/menus.h"
#include "shell/shell.h"

namespace corvane::state {
class AppState;
}

namespace corvane::app {

// The workspaces in registry order and the active one's scenarios (none when its registry
// cannot be read).
desktop::menus::SwitcherData switcher_data(const state::AppState& state);

// The ids of the two switcher submenus of the application menu.
inline constexpr std::string_view kWorkspaceSwitcherMenu = "app_workspace_switcher";
inline constexpr std::string_view kScenarioSwitcherMenu = "app_scenario_switcher";

// Builds the whole menu in `locale` and hands it to the shell; the shell's error text when it
// refuses. Main thread only.
std::optional<std::string> install_app_menu(shell::Shell& shell, desktop::Locale locale,
                                            const state::AppState& state);

// Refills the two switchers of the installed menu in place from the engine's lists, leaving the
// rest of the menu alone; `menu_built` false: there is nothing to refill yet (a warning is logged).
// Failures are logged. Main thread only.
void refresh_app_menu(shell::Shell& shell, const state::AppState& state, bool menu_built);

// One click on an item of ours: the tool, settings and clear-requests items become events to every
// page; a switcher entry switches once, on the blocking pool, and the engine then reports the change
// so the switchers are refilled with the new check marks. A failed switch is logged and sent to the pages
// as "workspace:switch-failed" or "scenario:switch-failed". Other ids (the tray's) are ignored.
void handle_menu_event(shell::Shell& shell, const std::shared_ptr<state::AppState>& state,
                       std::string_view id);

}  // namespace corvane::app
