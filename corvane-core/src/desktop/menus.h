#pragma once
// The application menu and the tray menu as plain trees, built in one language from the engine's
// current state; the shell renders them and sends clicks back by item id. Ids and accelerators
// never change with the language.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/i18n.h"

namespace corvane::desktop::menus {

// A predefined platform item, which brings its own behaviour and key equivalent. Services, Hide,
// Hide Others and Show All have no Linux counterpart: they stay in the tree and the GTK shell skips them.
enum class Standard {
  None,
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Zoom
};

struct MenuNode {
  enum Kind { Submenu, Item, Check, StandardItem, Separator };
  Kind kind = Item;
  std::string id;  // Item and Check only
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+Shift+M"; empty for none
  bool checked = false;
  bool enabled = true;
  Standard standard = Standard::None;
  std::vector<MenuNode> children;  // Submenu only
};

struct NamedEntry {
  std::string id;
  std::string name;
};

// The engine's lists the Workspaces submenu shows.
struct SwitcherData {
  std::vector<NamedEntry> workspaces;  // registry order
  std::string active_workspace_id;
  std::vector<NamedEntry> scenarios;  // of the active workspace; empty when its registry cannot be read
  std::optional<std::string> active_scenario_id;
};

// "workspace_switch:" or "scenario_switch:" and the id; the active entry is checked and disabled.
MenuNode workspace_switcher(Locale locale, const SwitcherData& data);
MenuNode scenario_switcher(Locale locale, const SwitcherData& data);
MenuNode workspaces_menu(Locale locale, const SwitcherData& data);

// App, File, Edit, View, Tools, Workspaces, Window, Help.
MenuNode app_menu(Locale locale, const SwitcherData& data);

// The five tool switches in their fixed order: map local, breakpoints, block list, network
// conditioning, scripting.
using ToolSwitches = std::array<bool, 5>;

struct TrayData {
  bool proxy_running = false;
  // The marker shortcut's written form while it is enabled and registered.
  std::optional<std::string> marker_accelerator;
  ToolSwitches tools{};
  SwitcherData switchers;
};

MenuNode tray_menu(Locale locale, const TrayData& data);

// The tray's proxy item text and the five check marks, for updates without a rebuild.
std::string_view tray_proxy_text(Locale locale, bool proxy_running);

// "Corvane" when nothing is configured or the configured name is the product word in any case.
std::string product_display_name(const std::optional<std::string>& configured);

// The main window is "product - text"; the other known windows "text - product"; none for a window
// whose title is its own (editors, repeat windows).
std::optional<std::string> window_title(std::string_view label, Locale locale, std::string_view product);

// Tool windows by tool name ("mapLocal"), for the tray's Open Tools entries.
struct ToolEntry {
  std::string_view tool;
  std::string_view text_key;
  std::string_view open_id;
  std::string_view toggle_id;  // empty for tools without a switch
};
extern const std::array<ToolEntry, 7> kTrayTools;

}  // namespace corvane::desktop::menus
