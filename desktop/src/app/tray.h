#pragma once
// The tray icon and its menu: created once (shown or hidden as the appearance setting says), rebuilt
// when the language, the workspaces and scenarios or the marker shortcut change, its proxy item and
// switch marks updated in place, and what each of its items does.

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/i18n.h"
#include "shell/shell.h"

namespace corvane::state {
class AppState;
}
namespace corvane::desktop {
class DesktopState;
}

namespace corvane::app::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayTooltip = "Corvane";

// The items that change without a rebuild, by id: the proxy item, then the five switches in their
// fixed order (map local, breakpoints, block list, network conditioning, scripting).
struct TrayMenuRefs {
  std::string proxy_item;
  std::array<std::string, 5> tool_items;
  bool operator==(const TrayMenuRefs&) const = default;
};

// A tool or settings window the tray opens, in logical points.
struct WindowRequest {
  std::string label;
  std::string title;
  std::string url;
  double width = 1000, height = 800;
  double min_width = 600, min_height = 400;
};

struct TrayHooks {
  // The engine and the desktop state; either may be none (before boot, in tests).
  std::function<std::shared_ptr<state::AppState>()> app_state;
  std::function<std::shared_ptr<desktop::DesktopState>()> desktop_state;
  // The default window icon: 4 bytes a pixel, row by row; empty when the build has none.
  std::vector<uint8_t> icon_rgba;
  uint32_t icon_width = 0, icon_height = 0;
  // Where the proxy is started and stopped, as detached tasks.
  boost::asio::any_io_executor runtime;
  // Opens a tool or settings window, or brings it forward; the window error's text on failure.
  std::function<std::expected<void, std::string>(const WindowRequest&)> open_window;
  // Shows the main window, re-creating it when it was closed.
  std::function<void()> show_main_window;
  // What the marker shortcut's press does.
  std::function<void()> add_marker;
};

// The window the tray opens for a tool ("mapLocal") and for the settings, titled in `locale`.
WindowRequest tool_window_request(std::string_view tool, std::string_view text_key, desktop::Locale locale);
WindowRequest settings_window_request(desktop::Locale locale);

// Opens the tray's windows through the window commands (open_tool_window_with_options), placed from
// the desktop state's geometry; `main_thread` is the shell's event-loop thread.
std::function<std::expected<void, std::string>(const WindowRequest&)> tool_window_opener(
    shell::Shell& shell, std::function<std::shared_ptr<desktop::DesktopState>()> desktop,
    std::thread::id main_thread);

class Tray {
 public:
  Tray(shell::Shell& shell, TrayHooks hooks);

  // Builds the menu and the icon; a hidden icon keeps its menu. Main thread.
  std::expected<void, std::string> create_tray_with_visibility(bool visible);
  // The menu in the desktop's language from the engine's state; keeps its refs.
  std::expected<std::vector<shell::MenuItem>, std::string> build_tray_menu();
  // A fresh menu on the icon, when there is one. Main thread.
  void rebuild_menu();
  // The proxy item's text and the five marks from the engine, in place. From any thread.
  void update_tray_menu();
  // Creates the icon when there is none and it is to be shown; else shows or hides it. Main thread.
  std::expected<void, std::string> set_tray_visible(bool visible);
  // A click on an item of the tray; the ids of other menus are ignored. Main thread.
  void handle_menu_event(std::string_view id);

  std::optional<TrayMenuRefs> menu_refs() const;

 private:
  bool shutting_down() const;
  void toggle_proxy();
  void open_tool(std::string_view tool, std::string_view text_key);
  void open_settings();

  shell::Shell& shell_;
  TrayHooks hooks_;
  mutable std::mutex refs_mu_;
  std::optional<TrayMenuRefs> refs_;
};

}  // namespace corvane::app::tray
