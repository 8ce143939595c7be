// Building the menu trees.

#include "desktop/menus.h"

namespace corvane::desktop::menus {

namespace {

// Builds both menus and the window titles from small node helpers, looking texts up through i18n
// and copying them into the nodes. The app_menu and tray_menu functions each return an untitled
// root submenu whose children are the visible top level, and they share the workspaces submenu.
// The kTrayTools table ties a tool's name, text key and item ids together for the tray and for
// window_title. The functions keep no state, so a changed language or changed data needs a new
// call.
MenuNode submenu(std::string text, std::vector<MenuNode> children) {
  MenuNode node;
  node.kind = MenuNode::Submenu;
  node.text = std::move(text);
  node.children = std::move(children);
  return node;
}

MenuNode item(std::string id, std::string_view text, std::string accelerator = {}) {
  MenuNode node;
  node.kind = MenuNode::Item;
  node.id = std::move(id);
  node.text = std::string(text);
  node.accelerator = std::move(accelerator);
  return node;
}

// Starts from item() and then overrides the kind, so id and text are filled in the same way for
// both.
MenuNode check(std::string id, std::string_view text, bool checked, bool enabled = true) {
  MenuNode node = item(std::move(id), text);
  node.kind = MenuNode::Check;
  node.checked = checked;
  node.enabled = enabled;
  return node;
}

// Carries no id: the node is identified by its Standard value instead.
MenuNode standard(Standard which, std::string_view text) {
  MenuNode node;
  node.kind = MenuNode::StandardItem;
  node.standard = which;
  node.text = std::string(text);
  return node;
}

MenuNode separator() {
  MenuNode node;
  node.kind = MenuNode::Separator;
  return node;
}

// Copies the view, so a node owns its text and does not depend on the lifetime of what translate()
// returned.
std::string tr(Locale locale, std::string_view key) {
  return std::string(i18n::translate(locale, key));
}

// Entries keep the order they come in, and an empty list gives an empty submenu. The prefix keeps
// workspace and scenario ids apart: an entry "w2" becomes "workspace_switch:w2".
MenuNode switcher(std::string text, std::string_view prefix, const std::vector<NamedEntry>& entries,
                  const std::optional<std::string>& active) {
  std::vector<MenuNode> items;
  for (const NamedEntry& entry : entries) {
    // With no active id nothing is checked and every entry stays enabled. Otherwise the matching
    // entry is checked and disabled, so the current choice cannot be picked again.
    bool is_active = active && entry.id == *active;
    items.push_back(check(std::string(prefix) + entry.id, entry.name, is_active, !is_active));
  }
  return submenu(std::move(text), std::move(items));
}

}  // namespace

// The order matters: the first five rows line up by index with ToolSwitches, and the two tools
// without a switch come last. A new switchable tool must go before them, with ToolSwitches
// extended to match.
const std::array<ToolEntry, 7> kTrayTools{{
    {"mapLocal", "tools.mapLocal", "tray_open_map_local", "tray_toggle_map_local"},
    {"breakpoints", "tools.breakpoints", "tray_open_breakpoints", "tray_toggle_breakpoints"},
    {"blockList", "tools.blockList", "tray_open_block_list", "tray_toggle_block_list"},
    {"networkConditioning", "tools.networkConditioning", "tray_open_network_conditioning",
     "tray_toggle_network_conditioning"},
    {"scripting", "tools.scripting", "tray_open_scripting", "tray_toggle_scripting"},
    {"diff", "tools.diff", "tray_open_diff", ""},
    {"jsonTools", "tools.jsonTools", "tray_open_json_tools", ""},
}};

// The active id is a plain string here and converts to a filled optional, so the comparison in
// switcher() always takes place. The scenario id can really be absent.
MenuNode workspace_switcher(Locale locale, const SwitcherData& data) {
  return switcher(tr(locale, "workspaces.switchWorkspace"), "workspace_switch:", data.workspaces,
                  data.active_workspace_id);
}

MenuNode scenario_switcher(Locale locale, const SwitcherData& data) {
  return switcher(tr(locale, "workspaces.switchScenario"), "scenario_switch:", data.scenarios,
                  data.active_scenario_id);
}

MenuNode workspaces_menu(Locale locale, const SwitcherData& data) {
  return submenu(tr(locale, "workspaces.title"),
                 {workspace_switcher(locale, data), scenario_switcher(locale, data)});
}

// Item ids and accelerators are literals and only the texts pass through tr(), which keeps click
// handling independent of the language. The first submenu's title is the product name and is not
// looked up.
MenuNode app_menu(Locale locale, const SwitcherData& data) {
  std::vector<MenuNode> top;
  top.push_back(submenu("Corvane", {standard(Standard::About, tr(locale, "app.about")), separator(),
                                    item("app_settings", tr(locale, "app.settings"), "CmdOrCtrl+,"),
                                    separator(), standard(Standard::Services, tr(locale, "app.services")),
                                    separator(), standard(Standard::Hide, tr(locale, "app.hide")),
                                    standard(Standard::HideOthers, tr(locale, "app.hideOthers")),
                                    standard(Standard::ShowAll, tr(locale, "app.showAll")), separator(),
                                    standard(Standard::Quit, tr(locale, "app.quit"))}));
  top.push_back(
      submenu(tr(locale, "file.title"), {standard(Standard::CloseWindow, tr(locale, "file.closeWindow"))}));
  top.push_back(submenu(
      tr(locale, "edit.title"),
      {standard(Standard::Undo, tr(locale, "edit.undo")), standard(Standard::Redo, tr(locale, "edit.redo")),
       separator(), standard(Standard::Cut, tr(locale, "edit.cut")),
       standard(Standard::Copy, tr(locale, "edit.copy")), standard(Standard::Paste, tr(locale, "edit.paste")),
       standard(Standard::SelectAll, tr(locale, "edit.selectAll"))}));
  top.push_back(submenu(tr(locale, "view.title"),
                        {item("view_clear_requests", tr(locale, "view.clearRequests"), "CmdOrCtrl+K"),
                         separator(), standard(Standard::Fullscreen, tr(locale, "view.toggleFullscreen"))}));
  top.push_back(submenu(
      tr(locale, "tools.title"),
      {item("tools_map_local", tr(locale, "tools.mapLocal"), "CmdOrCtrl+Shift+M"),
       item("tools_breakpoints", tr(locale, "tools.breakpoints"), "CmdOrCtrl+Shift+B"),
       item("tools_block_list", tr(locale, "tools.blockList"), "CmdOrCtrl+Shift+K"),
       item("tools_network_conditioning", tr(locale, "tools.networkConditioning"), "CmdOrCtrl+Shift+N"),
       item("tools_scripting", tr(locale, "tools.scripting"), "CmdOrCtrl+Shift+S"),
       item("tools_diff", tr(locale, "tools.diff"), "CmdOrCtrl+Shift+D"),
       item("tools_json_tools", tr(locale, "tools.jsonTools"), "CmdOrCtrl+Shift+J")}));
  top.push_back(workspaces_menu(locale, data));
  top.push_back(
      submenu(tr(locale, "window.title"), {standard(Standard::Minimize, tr(locale, "window.minimize")),
                                           standard(Standard::Zoom, tr(locale, "window.zoom")), separator(),
                                           standard(Standard::ShowAll, tr(locale, "window.showAll"))}));
  top.push_back(submenu(tr(locale, "help.title"), {item("help_about", tr(locale, "help.about"))}));
  // The root has no text; its children are the menu bar entries in the order pushed above.
  return submenu({}, std::move(top));
}

// Both keys exist in the tables, so the returned view refers to static text and can be kept.
std::string_view tray_proxy_text(Locale locale, bool proxy_running) {
  return i18n::translate(locale, proxy_running ? "tray.stopProxy" : "tray.startProxy");
}

MenuNode tray_menu(Locale locale, const TrayData& data) {
  std::vector<MenuNode> open_tools;
  std::vector<MenuNode> toggles;
  // Loops by index because i addresses both kTrayTools and data.tools. The toggle_id test also
  // keeps i in range: rows 5 and 6 have no switch, and data.tools has only five elements.
  for (std::size_t i = 0; i < kTrayTools.size(); ++i) {
    const ToolEntry& tool = kTrayTools[i];
    open_tools.push_back(item(std::string(tool.open_id), tr(locale, tool.text_key)));
    if (!tool.toggle_id.empty())
      toggles.push_back(check(std::string(tool.toggle_id), tr(locale, tool.text_key), data.tools[i]));
  }
  // Open Tools gets all seven tools, the toggle submenu five. Without a marker shortcut value_or
  // gives an empty accelerator, meaning none is shown.
  return submenu(
      {},
      {item("tray_open_window", tr(locale, "tray.openWindow")), separator(),
       item("tray_proxy_toggle", tray_proxy_text(locale, data.proxy_running)),
       item("tray_add_marker", tr(locale, "tray.addMarker"), data.marker_accelerator.value_or("")),
       separator(), submenu(tr(locale, "tray.openTools"), std::move(open_tools)),
       submenu(tr(locale, "tray.toggleTools"), std::move(toggles)), workspaces_menu(locale, data.switchers),
       separator(), item("tray_settings", tr(locale, "tray.settings")), separator(),
       item("tray_quit", tr(locale, "tray.quit"))});
}

std::string product_display_name(const std::optional<std::string>& configured) {
  if (!configured) return "Corvane";
  // The lowered copy serves only the comparison. "CORVANE" gives "Corvane", while a name such as
  // "Corvane Dev" comes back exactly as configured.
  std::string lower = *configured;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "corvane") return "Corvane";
  return *configured;
}

// An empty key stands for an unknown label until the end. "main" gives "Corvane - HTTP/HTTPS Proxy
// Debugger" and "tool-mapLocal" gives "Map Local - Corvane" for the product "Corvane" in English.
std::optional<std::string> window_title(std::string_view label, Locale locale, std::string_view product) {
  if (label == "main") return std::string(product) + " - " + tr(locale, "windowTitles.main");
  std::string_view key;
  if (label == "settings")
    key = "windowTitles.settings";
  else if (label == "ssl-manager")
    key = "windowTitles.sslManager";
  else if (label.starts_with("tool-")) {
    // Compares what follows the five characters of "tool-" with the tool names, exactly and with
    // case. An unknown tool leaves key empty.
    for (const ToolEntry& tool : kTrayTools)
      if (label.substr(5) == tool.tool) key = tool.text_key;
  }
  // Returns before tr(), which would otherwise log an error for the empty key.
  if (key.empty()) return std::nullopt;
  return tr(locale, key) + " - " + std::string(product);
}

}  // namespace corvane::desktop::menus
