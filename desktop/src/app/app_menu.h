#pragma once
// The application menu of the running program: built from the engine's workspaces and scenarios
// in the desktop's language, and the one listener every click of our own items reaches.

#include <memory>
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

// Builds the menu in `locale` and hands it to the shell; main thread only.
void install_app_menu(shell::Shell& shell, desktop::Locale locale, const state::AppState& state);

// One click on an item of ours. A switcher entry switches once, on the blocking pool; the engine
// then reports the change and the menu is rebuilt with the new check marks.
void handle_menu_event(const std::shared_ptr<state::AppState>& state, std::string_view id);

}  // namespace corvane::app
