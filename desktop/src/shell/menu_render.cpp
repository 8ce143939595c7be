// From the menu trees to the shell's menu items.

#include "shell/menu_render.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <utility>

namespace corvane::shell {

namespace {

using desktop::menus::MenuNode;
using desktop::menus::Standard;

// The role of a platform item on Linux; none for those it has no counterpart for.
std::optional<std::string> role_of(Standard standard) {
  switch (standard) {
    case Standard::About:
      return "about";
    case Standard::Quit:
      return "quit";
    case Standard::CloseWindow:
      return "close";
    case Standard::Undo:
      return "undo";
    case Standard::Redo:
      return "redo";
    case Standard::Cut:
      return "cut";
    case Standard::Copy:
      return "copy";
    case Standard::Paste:
      return "paste";
    case Standard::SelectAll:
      return "selectAll";
    case Standard::Fullscreen:
      return "fullscreen";
    case Standard::Minimize:
      return "minimize";
    case Standard::Zoom:
      return "zoom";
    // Listed one by one instead of under a default, so the compiler can warn when a new `Standard`
    // value is not handled.
    case Standard::None:
    case Standard::Services:
    case Standard::Hide:
    case Standard::HideOthers:
    case Standard::ShowAll:
      break;
  }
  return std::nullopt;
}

std::string linux_accelerator(const std::string& accelerator) {
  constexpr std::string_view kCmdOrCtrl = "CmdOrCtrl";
  // Only a leading word is replaced: "CmdOrCtrl+S" becomes "Ctrl+S", and a text that starts
  // otherwise is passed through.
  if (accelerator.starts_with(kCmdOrCtrl)) return "Ctrl" + accelerator.substr(kCmdOrCtrl.size());
  return accelerator;
}

// Declared ahead because `render_node` and `render_children` call each other, one level of the
// tree at a time.
std::vector<MenuItem> render_children(const std::vector<MenuNode>& nodes);

// None means the item has no place on Linux and the caller leaves it out.
std::optional<MenuItem> render_node(const MenuNode& node) {
  MenuItem item;
  item.id = node.id;
  item.text = node.text;
  item.enabled = node.enabled;
  switch (node.kind) {
    case MenuNode::Separator:
      item.separator = true;
      return item;
    case MenuNode::StandardItem: {
      auto role = role_of(node.standard);
      if (!role) return std::nullopt;
      item.role = std::move(*role);
      // The role replaces the node's own id, so a Quit item is found as "quit" whatever id the
      // tree gave it.
      item.id = item.role;
      return item;
    }
    case MenuNode::Submenu:
      item.children = render_children(node.children);
      // Tells an empty submenu from a plain item, since both have no children.
      item.submenu = true;
      // A submenu with nothing in it (a workspace without scenarios) shows, greyed.
      if (item.children.empty()) item.enabled = false;
      return item;
    case MenuNode::Check:
      // Only check items get a `checked` value; the rest is shared with plain items.
      item.checked = node.checked;
      [[fallthrough]];
    case MenuNode::Item:
      item.accelerator = linux_accelerator(node.accelerator);
      return item;
  }
  return item;
}

// Separators are judged against what was kept, not against the source list. From separator, Hide,
// separator, Copy, separator, Services, the first two separators find `items` empty and are
// skipped, and the last is removed at the end: only Copy remains.
std::vector<MenuItem> render_children(const std::vector<MenuNode>& nodes) {
  std::vector<MenuItem> items;
  for (const MenuNode& node : nodes) {
    auto item = render_node(node);
    if (!item) continue;
    // Skipped items would leave separators side by side or at an end.
    if (item->separator && (items.empty() || items.back().separator)) continue;
    items.push_back(std::move(*item));
  }
  if (!items.empty() && items.back().separator) items.pop_back();
  return items;
}

// GTK's key names: letters in lower case, punctuation by its X keysym name. The shortcut's written
// form names keys by their W3C codes ("KeyM", "Digit1", "ArrowUp").
std::string key_name(std::string_view key) {
  using Named = std::pair<std::string_view, std::string_view>;
  // Looked up before the rules below and matched by exact case; a name found here is returned as
  // it stands, so "Enter" gives "Return".
  static constexpr Named kNamed[] = {
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {"=", "equal"},
      {"-", "minus"},
      {"Plus", "plus"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Equal", "equal"},
      {"Minus", "minus"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"Backquote", "grave"},
      {"Backslash", "backslash"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"Enter", "Return"},
      {"Space", "space"},
      {"Backspace", "BackSpace"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
  };
  for (const auto& [from, to] : kNamed)
    if (key == from) return std::string(to);
  // "KeyM" is cut to "M" and then lower-cased to "m"; "Digit1" is cut to "1". The length checks
  // leave longer names alone.
  if (key.size() == 4 && key.starts_with("Key")) key.remove_prefix(3);
  if (key.size() == 6 && key.starts_with("Digit")) key.remove_prefix(5);
  if (key.size() == 1)
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  // Longer names without an entry, such as "F5" or "Tab", pass unchanged.
  return std::string(key);
}

bool same_word(std::string_view a, std::string_view b) {
  // The sizes must match first, since `std::equal` reads as many characters of `b` as `a` has. The
  // casts matter because `std::tolower` is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool any_word(std::string_view part, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return same_word(part, w); });
}

}  // namespace

std::vector<MenuItem> render_menu_bar(const MenuNode& root) {
  return render_children(root.children);
}

// Takes one part per round; the last is the key and those before it must be modifiers.
// "Ctrl+Alt+ArrowUp" adds "<Control>", then "<Alt>", then "Up". One unknown modifier empties the
// whole result, so a shortcut is never bound with fewer modifiers than written.
std::string gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::string_view rest = accelerator;
  while (!rest.empty()) {
    // Searching from 1 keeps a part from being empty, so each round moves forward.
    const auto plus = rest.find('+', 1);
    std::string_view part = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus + 1);
    if (rest.empty()) {
      out += key_name(part);
      return out;
    }
    // Modifier words in any letter case: the menus write "Shift", the shortcut "shift".
    if (any_word(part, {"Ctrl", "Control", "CmdOrCtrl", "CommandOrControl"}))
      out += "<Control>";
    else if (any_word(part, {"Shift"}))
      out += "<Shift>";
    else if (any_word(part, {"Alt", "Option"}))
      out += "<Alt>";
    else if (any_word(part, {"Super", "Cmd", "Command"}))
      out += "<Super>";
    else
      return {};
  }
  // Reached only for an empty text; any other returns inside the loop.
  return {};
}

}  // namespace corvane::shell
