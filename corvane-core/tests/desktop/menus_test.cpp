// The application and tray menu trees, in both languages, and window titles.

#include "desktop/menus.h"

#include <gtest/gtest.h>

namespace corvane::desktop::menus {
namespace {

// One line per node: indent, kind, id, text, accelerator and the check and enabled states.
void render(const MenuNode& node, int depth, std::vector<std::string>& out) {
  // Indexed by node.kind, so the words must stay in the order of the kind enumerators. A kind
  // inserted in the middle would mislabel those after it.
  static const char* kKinds[] = {"submenu", "item", "check", "standard", "---"};
  // Two spaces per level: a workspace entry in the application menu sits at depth 2 and starts
  // after four spaces.
  std::string line(depth * 2, ' ');
  line += kKinds[node.kind];
  // Each part is written only when it is set. A separator therefore prints as a bare "---", and a
  // standard item shows no id in the expected lists.
  if (!node.id.empty()) line += " " + node.id;
  if (!node.text.empty()) line += " \"" + node.text + "\"";
  if (!node.accelerator.empty()) line += " [" + node.accelerator + "]";
  if (node.kind == MenuNode::Check) line += node.checked ? " checked" : " unchecked";
  // Only the disabled state is printed, so a line without the word means the node is enabled.
  if (!node.enabled) line += " disabled";
  out.push_back(line);
  // The parent's line is stored before its children are visited, so the list reads from top to
  // bottom like the open menu.
  for (const MenuNode& child : node.children) render(child, depth + 1, out);
}

// The root itself is not printed and its children start at depth 0. A test that cares about the
// root's own text has to check it separately.
std::vector<std::string> lines(const MenuNode& root) {
  std::vector<std::string> out;
  for (const MenuNode& child : root.children) render(child, 0, out);
  return out;
}

// Ids, accelerators and states without the texts, to compare languages.
std::vector<std::string> shape(const MenuNode& root) {
  std::vector<std::string> out;
  // Each line is taken by value because it is edited below.
  for (std::string line : lines(root)) {
    auto open = line.find('"');
    // Erases from the first quote through the next one. In `item a "B" [K]` the quotes are at 7
    // and 9, so three characters go and `item a  [K]` is left with both spaces. A text that itself
    // held a quote would be cut too early. Separators have no quotes and pass unchanged.
    if (open != std::string::npos) line.erase(open, line.find('"', open + 1) - open + 1);
    out.push_back(line);
  }
  return out;
}

// The second workspace and the first scenario are active, so a check mark tied to a fixed position
// would fail in one of the two lists. The tests share this constant and copy it before changing
// anything.
const SwitcherData kSwitchers{
    {{"w1", "Default"}, {"w2", "Staging"}}, "w2", {{"s1", "Happy path"}, {"s2", "Outage"}}, "s1"};

// The full list is compared, so adding, removing, moving or renaming any item means editing it
// here too.
TEST(AppMenu, TheWholeTreeInEnglish) {
  // An entry's id is its switcher's prefix, a colon and the entry's own id, as in
  // "workspace_switch:w1". The active entry is both checked and disabled, so it cannot be chosen
  // again.
  EXPECT_EQ(lines(app_menu(Locale::English, kSwitchers)),
            (std::vector<std::string>{
                "submenu \"Corvane\"",
                "  standard \"About Corvane\"",
                "  ---",
                "  item app_settings \"Settings...\" [CmdOrCtrl+,]",
                "  ---",
                "  standard \"Services\"",
                "  ---",
                "  standard \"Hide Corvane\"",
                "  standard \"Hide Others\"",
                "  standard \"Show All\"",
                "  ---",
                "  standard \"Quit Corvane\"",
                "submenu \"File\"",
                "  standard \"Close Window\"",
                "submenu \"Edit\"",
                "  standard \"Undo\"",
                "  standard \"Redo\"",
                "  ---",
                "  standard \"Cut\"",
                "  standard \"Copy\"",
                "  standard \"Paste\"",
                "  standard \"Select All\"",
                "submenu \"View\"",
                "  item view_clear_requests \"Clear Requests\" [CmdOrCtrl+K]",
                "  ---",
                "  standard \"Toggle Fullscreen\"",
                "submenu \"Tools\"",
                "  item tools_map_local \"Map Local\" [CmdOrCtrl+Shift+M]",
                "  item tools_breakpoints \"Breakpoints\" [CmdOrCtrl+Shift+B]",
                "  item tools_block_list \"Block List\" [CmdOrCtrl+Shift+K]",
                "  item tools_network_conditioning \"Network Conditioning\" "
                "[CmdOrCtrl+Shift+N]",
                "  item tools_scripting \"Scripting\" [CmdOrCtrl+Shift+S]",
                "  item tools_diff \"Diff\" [CmdOrCtrl+Shift+D]",
                "  item tools_json_tools \"JSON Tools\" [CmdOrCtrl+Shift+J]",
                "submenu \"Workspaces\"",
                "  submenu \"Switch Workspace\"",
                "    check workspace_switch:w1 \"Default\" unchecked",
                "    check workspace_switch:w2 \"Staging\" checked disabled",
                "  submenu \"Switch Scenario\"",
                "    check scenario_switch:s1 \"Happy path\" checked disabled",
                "    check scenario_switch:s2 \"Outage\" unchecked",
                "submenu \"Window\"",
                "  standard \"Minimize\"",
                "  standard \"Zoom\"",
                "  ---",
                "  standard \"Show All\"",
                "submenu \"Help\"",
                "  item help_about \"About Corvane\"",
            }));
}

TEST(AppMenu, FrenchKeepsIdsAndAcceleratorsAndTheProductTitle) {
  MenuNode english = app_menu(Locale::English, kSwitchers);
  MenuNode french = app_menu(Locale::French, kSwitchers);
  // With the texts removed, the order, nesting, ids, accelerators and states must be identical. An
  // id built from translated text would fail here.
  EXPECT_EQ(shape(french), shape(english));
  // Top-level positions follow the English tree: 0 is the product menu, 2 is Edit and 5 is
  // Workspaces, whose first child switches workspaces.
  EXPECT_EQ(french.children[0].text, "Corvane");
  EXPECT_EQ(french.children[2].text, "\u00c9dition");
  EXPECT_EQ(french.children[5].children[0].text, "Changer d\u2019espace de travail");
  // Every text but the shared names changes.
  auto en = lines(english), fr = lines(french);
  std::size_t same = 0;
  // Each equal pair adds one. Indexing both lists with i relies on their equal length, which the
  // shape comparison above checks.
  for (std::size_t i = 0; i < en.size(); ++i) same += en[i] == fr[i];
  // The limit adds up as 7 separators, 4 switcher entries, the product title and the 4 shared
  // names, which makes 16.
  EXPECT_LE(same, 16u);  // separators, switcher entries, "Corvane", "Services", "Map Local", "Diff", "Zoom"
}

TEST(Switchers, TheCheckMarkFollowsTheActiveEntryAndEmptyListsStayEmpty) {
  SwitcherData data = kSwitchers;
  // Moves the active entry from w2 to w1, so both the check mark and the disabled state must
  // change sides.
  data.active_workspace_id = "w1";
  data.scenarios.clear();
  // With no active id there is nothing to mark, which fits the emptied list.
  data.active_scenario_id.reset();
  // The root is the Workspaces submenu itself; its two switchers follow.
  MenuNode menu = workspaces_menu(Locale::English, data);
  EXPECT_EQ(menu.text, "Workspaces");
  // The scenario switcher stays in the menu as a submenu without children; it is not dropped when
  // its list is empty.
  EXPECT_EQ(lines(menu),
            (std::vector<std::string>{
                "submenu \"Switch Workspace\"", "  check workspace_switch:w1 \"Default\" checked disabled",
                "  check workspace_switch:w2 \"Staging\" unchecked", "submenu \"Switch Scenario\""}));
}

TEST(TrayMenu, TheWholeTreeAndItsStates) {
  TrayData data;
  // The running state changes only the label of the toggle. Its id is tray_proxy_toggle either
  // way.
  data.proxy_running = true;
  // The accelerator is shown exactly as given, without being rewritten to the CmdOrCtrl form used
  // in the application menu.
  data.marker_accelerator = "shift+alt+super+KeyM";
  // The flags are positional: map local, breakpoints, block list, network conditioning, scripting.
  // Diff and JSON Tools can be opened from the tray but have no toggle, so there are five values
  // for seven tools.
  data.tools = {true, false, true, false, false};
  data.switchers = kSwitchers;
  EXPECT_EQ(lines(tray_menu(Locale::English, data)),
            (std::vector<std::string>{
                "item tray_open_window \"Open Corvane\"",
                "---",
                "item tray_proxy_toggle \"Stop Proxy\"",
                "item tray_add_marker \"Add Marker\" [shift+alt+super+KeyM]",
                "---",
                "submenu \"Open Tools\"",
                "  item tray_open_map_local \"Map Local\"",
                "  item tray_open_breakpoints \"Breakpoints\"",
                "  item tray_open_block_list \"Block List\"",
                "  item tray_open_network_conditioning \"Network Conditioning\"",
                "  item tray_open_scripting \"Scripting\"",
                "  item tray_open_diff \"Diff\"",
                "  item tray_open_json_tools \"JSON Tools\"",
                "submenu \"Toggle Tools\"",
                "  check tray_toggle_map_local \"Map Local\" checked",
                "  check tray_toggle_breakpoints \"Breakpoints\" unchecked",
                "  check tray_toggle_block_list \"Block List\" checked",
                "  check tray_toggle_network_conditioning \"Network Conditioning\" unchecked",
                "  check tray_toggle_scripting \"Scripting\" unchecked",
                "submenu \"Workspaces\"",
                "  submenu \"Switch Workspace\"",
                "    check workspace_switch:w1 \"Default\" unchecked",
                "    check workspace_switch:w2 \"Staging\" checked disabled",
                "  submenu \"Switch Scenario\"",
                "    check scenario_switch:s1 \"Happy path\" checked disabled",
                "    check scenario_switch:s2 \"Outage\" unchecked",
                "---",
                "item tray_settings \"Settings...\"",
                "---",
                "item tray_quit \"Quit Corvane\"",
            }));
  // The same data is reused with the proxy stopped and no shortcut, to reach the other label and
  // the missing accelerator.
  data.proxy_running = false;
  data.marker_accelerator.reset();
  MenuNode french = tray_menu(Locale::French, data);
  EXPECT_EQ(french.children[2].text, "D\u00e9marrer le proxy");
  // An unset shortcut becomes an empty string on the node; the Add Marker item itself stays at
  // index 3.
  EXPECT_EQ(french.children[3].accelerator, "");
  EXPECT_EQ(tray_proxy_text(Locale::English, false), "Start Proxy");
}

// The main window puts the product name first and the others put it last. Tool labels use "tool-"
// plus a camel-case name such as mapLocal, not the map_local form of the menu ids. An unknown tool
// gives no title, just like a label of another kind.
TEST(WindowTitles, ByLabelAndLanguage) {
  struct Case {
    const char* label;
    Locale locale;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"main", Locale::English, "Corvane - HTTP/HTTPS Proxy Debugger"},
      {"main", Locale::French, "Corvane - D\u00e9bogueur de proxy HTTP/HTTPS"},
      {"settings", Locale::French, "R\u00e9glages - Corvane"},
      {"ssl-manager", Locale::English, "SSL Manager - Corvane"},
      {"tool-mapLocal", Locale::English, "Map Local - Corvane"},
      {"tool-mapLocal", Locale::French, "Map Local - Corvane"},
      {"tool-jsonTools", Locale::French, "Outils JSON - Corvane"},
      {"tool-unknown", Locale::English, std::nullopt},
      {"repeat-3", Locale::English, std::nullopt},
      {"breakpoint-1", Locale::French, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(window_title(c.label, c.locale, "Corvane"), c.title) << c.label;
  EXPECT_EQ(product_display_name(std::nullopt), "Corvane");
  // This spelling is normalised to "Corvane" and a missing name falls back to it, while a
  // different name such as "Corvane Beta" is kept.
  EXPECT_EQ(product_display_name("CORVANE"), "Corvane");
  EXPECT_EQ(product_display_name("Corvane Beta"), "Corvane Beta");
}

}  // namespace
}  // namespace corvane::desktop::menus
