// The window grants and scopes, and the check of a shell command against them.
#include "context/permissions.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::context {

namespace {

constexpr std::array<std::string_view, 7> kWindowLabels = {
    "breakpoint-*", "main", "repeat-*", "rule-editor-*", "settings", "ssl-manager", "tool-*",
};

constexpr std::array<std::string_view, 126> make_allowed() {
  std::array<std::string_view, 126> names = {
      // app
      "plugin:app|bundle_type",
      "plugin:app|identifier",
      "plugin:app|name",
      "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:app|version",
      "plugin:app|shell_version",
      // clipboard-manager
      "plugin:clipboard-manager|read_text",
      "plugin:clipboard-manager|write_text",
      // deep-link
      "plugin:deep-link|get_current",
      // dialog
      "plugin:dialog|ask",
      "plugin:dialog|confirm",
      "plugin:dialog|message",
      "plugin:dialog|open",
      "plugin:dialog|save",
      // event
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      // fs
      "plugin:fs|create",
      "plugin:fs|exists",
      "plugin:fs|mkdir",
      "plugin:fs|read_dir",
      "plugin:fs|read_file",
      "plugin:fs|read_text_file",
      "plugin:fs|read_text_file_lines",
      "plugin:fs|read_text_file_lines_next",
      "plugin:fs|remove",
      "plugin:fs|stat",
      "plugin:fs|write_text_file",
      // image
      "plugin:image|from_bytes",
      "plugin:image|from_path",
      "plugin:image|new",
      "plugin:image|rgba",
      "plugin:image|size",
      // menu
      "plugin:menu|append",
      "plugin:menu|create_default",
      "plugin:menu|get",
      "plugin:menu|insert",
      "plugin:menu|is_checked",
      "plugin:menu|is_enabled",
      "plugin:menu|items",
      "plugin:menu|new",
      "plugin:menu|popup",
      "plugin:menu|prepend",
      "plugin:menu|remove",
      "plugin:menu|remove_at",
      "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_checked",
      "plugin:menu|set_enabled",
      "plugin:menu|set_icon",
      "plugin:menu|set_text",
      "plugin:menu|text",
      // opener
      "plugin:opener|open_url",
      "plugin:opener|reveal_item_in_dir",
      // os
      "plugin:os|arch",
      "plugin:os|exe_extension",
      "plugin:os|family",
      "plugin:os|locale",
      "plugin:os|os_type",
      "plugin:os|platform",
      "plugin:os|version",
      // path
      "plugin:path|basename",
      "plugin:path|dirname",
      "plugin:path|extname",
      "plugin:path|is_absolute",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|resolve",
      "plugin:path|resolve_directory",
      // process
      "plugin:process|exit",
      "plugin:process|restart",
      // resources
      "plugin:resources|close",
      // tray
      "plugin:tray|get_by_id",
      "plugin:tray|new",
      "plugin:tray|remove_by_id",
      "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template",
      "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path",
      "plugin:tray|set_title",
      "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      // updater
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|download_and_install",
      "plugin:updater|install",
      // webview
      "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      // window: the queries and close, minimize, dragging and maximize toggles only
      "plugin:window|available_monitors",
      "plugin:window|close",
      "plugin:window|current_monitor",
      "plugin:window|cursor_position",
      "plugin:window|get_all_windows",
      "plugin:window|inner_position",
      "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_always_on_top",
      "plugin:window|is_closable",
      "plugin:window|is_decorated",
      "plugin:window|is_enabled",
      "plugin:window|is_focused",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable",
      "plugin:window|is_maximized",
      "plugin:window|is_minimizable",
      "plugin:window|is_minimized",
      "plugin:window|is_resizable",
      "plugin:window|is_visible",
      "plugin:window|minimize",
      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",
      "plugin:window|outer_size",
      "plugin:window|primary_monitor",
      "plugin:window|scale_factor",
      "plugin:window|start_dragging",
      "plugin:window|theme",
      "plugin:window|title",
      "plugin:window|toggle_maximize",
  };
  std::sort(names.begin(), names.end());
  return names;
}

constexpr auto kAllowed = make_allowed();

constexpr bool unique_sorted() {
  for (std::size_t i = 1; i < kAllowed.size(); ++i)
    if (!(kAllowed[i - 1] < kAllowed[i])) return false;
  return true;
}
static_assert(unique_sorted());

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative with one backtrack point: linear in practice, never recursive.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::span<const std::string_view> window_label_patterns() {
  return kWindowLabels;
}
std::span<const std::string_view> allowed_commands() {
  return kAllowed;
}

std::string acl_refusal(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::optional<std::string> check_plugin_command(std::string_view command, std::string_view window_label,
                                                Caller caller) {
  if (!std::binary_search(kAllowed.begin(), kAllowed.end(), command)) return acl_refusal(command);
  // Every grant is local: a page that is not ours matches none of them.
  if (caller != Caller::Local) return acl_refusal(command);
  const bool labelled =
      std::any_of(kWindowLabels.begin(), kWindowLabels.end(),
                  [&](std::string_view pattern) { return glob_match(pattern, window_label); });
  if (!labelled) return acl_refusal(command);
  return std::nullopt;
}

bool fs_path_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (!path.is_absolute() || root.empty() || !root.is_absolute()) return false;
  const auto rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    if (glob_match(pattern, url)) return true;
  return false;
}

}  // namespace corvane::context
