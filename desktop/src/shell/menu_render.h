#pragma once
// The application menu tree in the form the shell renders: on Linux a menu bar, where the items
// macOS alone has (Services, Hide, Hide Others, Show All) are left out and CmdOrCtrl is Ctrl.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/menus.h"
#include "shell/shell.h"

namespace corvane::shell {

// The root's submenus as the menu bar's entries; no separator leads, trails or follows another.
std::vector<MenuItem> render_menu_bar(const desktop::menus::MenuNode& root);

// "CmdOrCtrl+Shift+M" as GTK writes it ("<Control><Shift>m"); empty for an empty or unreadable text.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace corvane::shell
