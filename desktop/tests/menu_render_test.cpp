// The application menu as the Linux menu bar shows it: what is left out, how separators close up,
// the accelerators GTK is given, and check marks as the engine has them.
#include "shell/menu_render.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::shell {
namespace {

using desktop::Locale;
using desktop::menus::SwitcherData;

// Searches depth first, testing an item before its children, so the first match in menu order
// wins. The pointer points into the vector passed in, which must outlive it; nullptr means no item
// at any depth matched.
const MenuItem* find(const std::vector<MenuItem>& items, const std::function<bool(const MenuItem&)>& match) {
  for (const MenuItem& item : items) {
    if (match(item)) return &item;
    if (const MenuItem* inner = find(item.children, match)) return inner;
  }
  return nullptr;
}

// Flattens one level of a menu and does not descend into children. A separator becomes "---"
// whatever its text, so a whole menu, separators included, compares as a list of strings.
std::vector<std::string> texts(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const MenuItem& item : items) out.push_back(item.separator ? "---" : item.text);
  return out;
}

TEST(MenuBar, LeavesOutTheMacOnlyItemsWithoutDoubleSeparators) {
  const auto bar = render_menu_bar(desktop::menus::app_menu(Locale::English, {}));
  ASSERT_FALSE(bar.empty());
  EXPECT_EQ(bar.front().text, "Corvane");
  // The full list is compared, so a leftover item, a doubled separator or a changed order fails
  // here. Index 2, used below, is "Settings..." because the first separator takes index 1.
  EXPECT_EQ(texts(bar.front().children),
            (std::vector<std::string>{"About Corvane", "---", "Settings...", "---", "Quit Corvane"}));
  EXPECT_EQ(bar.front().children.back().role, "quit");
  EXPECT_EQ(bar.front().children[2].accelerator, "Ctrl+,");
  // The search covers the whole bar, so an item that had merely moved into another menu or a
  // submenu would still be caught.
  for (const char* text : {"Services", "Hide Corvane", "Hide Others", "Show All"})
    EXPECT_EQ(find(bar, [&](const MenuItem& i) { return i.text == text; }), nullptr) << text;
  // The ids stay, the texts follow the language.
  const auto french = render_menu_bar(desktop::menus::app_menu(Locale::French, {}));
  EXPECT_EQ(french.front().children[2].id, "app_settings");
  EXPECT_EQ(french.front().children[2].text, "R\u00e9glages...");
  EXPECT_EQ(french[1].text, "Fichier");
}

TEST(MenuBar, SwitchersCarryTheEnginesChecks) {
  SwitcherData data;
  data.workspaces = {{"w1", "Default"}, {"w2", "Staging"}};
  data.active_workspace_id = "w2";
  const auto bar = render_menu_bar(desktop::menus::app_menu(Locale::English, data));
  const MenuItem* active = find(bar, [](const MenuItem& i) { return i.id == "workspace_switch:w2"; });
  const MenuItem* other = find(bar, [](const MenuItem& i) { return i.id == "workspace_switch:w1"; });
  ASSERT_TRUE(active && other);
  // The check is an optional, so a plain item with no check mark is distinct from a switcher entry
  // that is unchecked; the inactive workspace must carry an explicit false. The active one, w2, is
  // checked and also disabled.
  EXPECT_EQ(active->checked, std::optional<bool>(true));
  EXPECT_FALSE(active->enabled);
  EXPECT_EQ(other->checked, std::optional<bool>(false));
  EXPECT_TRUE(other->enabled);
  // No scenarios: their switcher shows greyed, never as an item of its own.
  const MenuItem* scenarios = find(bar, [](const MenuItem& i) { return i.text == "Switch Scenario"; });
  ASSERT_TRUE(scenarios);
  EXPECT_FALSE(scenarios->enabled);
}

TEST(MenuBar, AcceleratorsInGtksForm) {
  // Each pair is the menu's form, then GTK's. Modifiers keep their written order, single letters
  // are lowered and punctuation is spelled out: "CmdOrCtrl+Shift+M" gives "<Control><Shift>m". An
  // unknown modifier, as in "Hyper+K", empties the whole result instead of being dropped, which
  // would have left a bare "k".
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+Shift+M", "<Control><Shift>m"},
      {"Ctrl+,", "<Control>comma"},
      {"CmdOrCtrl+K", "<Control>k"},
      {"Alt+Super+F5", "<Alt><Super>F5"},
      {"Ctrl+Plus", "<Control>plus"},
      {"", ""},
      {"Hyper+K", ""},
      // The marker shortcut's written form.
      {"shift+alt+super+KeyM", "<Shift><Alt><Super>m"},
      {"shift+control+Digit1", "<Shift><Control>1"},
      {"control+alt+ArrowUp", "<Control><Alt>Up"},
      {"shift+super+Comma", "<Shift><Super>comma"},
  };
  for (const auto& [ours, gtk] : cases) EXPECT_EQ(gtk_accelerator(ours), gtk) << ours;
}

}  // namespace
}  // namespace corvane::shell
