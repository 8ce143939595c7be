// The tray: its menu from the engine's state, in-place updates, and what its items do.
#include "app/tray.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <utility>

#include "app/app_menu.h"
#include "commands/window.h"
#include "desktop/desktop_state.h"
#include "desktop/menus.h"
#include "models/rule_kind.h"
#include "shell/menu_render.h"
#include "state/app_state.h"

namespace corvane::app::tray {

namespace {

namespace menus = desktop::menus;

// The switches as the engine has them, each read under its own lock.
menus::ToolSwitches tool_switches(const state::AppState& state) {
  return {state.map_local_enabled(), state.breakpoints_enabled(), state.block_list_enabled(),
          state.network_conditioning_enabled(), state.scripting_enabled()};
}

// The tool of a switch item, in the order of `TrayMenuRefs`; none for other ids.
std::optional<std::size_t> switch_index(std::string_view id) {
  for (std::size_t i = 0; i < menus::kTrayTools.size(); ++i)
    if (!menus::kTrayTools[i].toggle_id.empty() && menus::kTrayTools[i].toggle_id == id) return i;
  return std::nullopt;
}

void flip_switch(state::AppState& state, std::size_t index) {
  // The switches stand in the kinds' order; anything past them is the last.
  const models::RuleKind kind = models::kRuleKinds[std::min(index, models::kRuleKindCount - 1)];
  state.set_tool_enabled(kind, !tool_switches(state)[index]);
}

boost::asio::awaitable<void> stop_proxy(std::shared_ptr<state::AppState> state) {
  // The engine's status report refreshes the menu; nothing else to do with the outcome.
  co_await state->drain_and_stop_proxy(state::AppState::kStopDrainTimeout);
}

boost::asio::awaitable<void> start_proxy(std::shared_ptr<state::AppState> state, uint16_t port) {
  auto started = co_await state->start_proxy_internal(port, true);
  if (started)
    spdlog::info("Proxy started from tray on port {}", *started);
  else
    spdlog::error("Failed to start proxy from tray: {}", started.error().user_text());
}

}  // namespace

WindowRequest tool_window_request(std::string_view tool, std::string_view text_key, desktop::Locale locale) {
  WindowRequest request;
  request.label = "tool-" + std::string(tool);
  request.url = "/?tool=" + std::string(tool) + "&toolWindowId=" + std::string(tool);
  request.title = std::string(desktop::i18n::translate(locale, text_key)) + " - Corvane";
  return request;
}

WindowRequest settings_window_request(desktop::Locale locale) {
  WindowRequest request;
  request.label = "settings";
  request.url = "/?settings=1";
  request.title = std::string(desktop::i18n::translate(locale, "windowTitles.settings")) + " - Corvane";
  request.min_height = 500;
  return request;
}

std::function<std::expected<void, std::string>(const WindowRequest&)> tool_window_opener(
    shell::Shell& shell, std::function<std::shared_ptr<desktop::DesktopState>()> desktop,
    std::thread::id main_thread) {
  return [&shell, desktop = std::move(desktop),
          main_thread](const WindowRequest& r) -> std::expected<void, std::string> {
    commands::window::WindowContext context{shell, desktop ? desktop() : nullptr, main_thread};
    auto opened = commands::window::open_tool_window_with_options(
        context, {r.label, r.title, r.url, r.width, r.height, r.min_width, r.min_height});
    if (!opened) return std::unexpected(opened.error().user_text());
    return {};
  };
}

Tray::Tray(shell::Shell& shell, TrayHooks hooks) : shell_(shell), hooks_(std::move(hooks)) {}

bool Tray::shutting_down() const {
  auto state = hooks_.app_state ? hooks_.app_state() : nullptr;
  return state && state->is_shutting_down();
}

std::optional<TrayMenuRefs> Tray::menu_refs() const {
  std::lock_guard lock(refs_mu_);
  return refs_;
}

std::expected<std::vector<shell::MenuItem>, std::string> Tray::build_tray_menu() {
  auto desktop = hooks_.desktop_state ? hooks_.desktop_state() : nullptr;
  auto state = hooks_.app_state ? hooks_.app_state() : nullptr;
  const desktop::Locale locale = desktop ? desktop->get_locale() : desktop::Locale();
  menus::TrayData data;
  if (desktop) {
    // Shown only while the system holds it: an enabled shortcut it refused has no accelerator here.
    const auto marker = desktop->get_marker_shortcut();
    if (marker.enabled && marker.registration == "registered") data.marker_accelerator = marker.accelerator;
  }
  if (state) {
    data.proxy_running = state->proxy_running();
    data.tools = tool_switches(*state);
    data.switchers = switcher_data(*state);
  }
  std::vector<shell::MenuItem> items = shell::render_menu_bar(menus::tray_menu(locale, data));
  TrayMenuRefs refs;
  refs.proxy_item = "tray_proxy_toggle";
  for (std::size_t i = 0; i < refs.tool_items.size(); ++i)
    refs.tool_items[i] = std::string(menus::kTrayTools[i].toggle_id);
  {
    std::lock_guard lock(refs_mu_);
    refs_ = std::move(refs);
  }
  return items;
}

std::expected<void, std::string> Tray::create_tray_with_visibility(bool visible) {
  auto items = build_tray_menu();
  if (!items) return std::unexpected(std::move(items.error()));
  if (hooks_.icon_rgba.empty()) return std::unexpected(std::string("asset not found: default window icon"));
  shell::TrayMenu tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = std::string(kTrayTooltip);
  tray.items = std::move(*items);
  tray.icon_rgba = hooks_.icon_rgba;
  tray.icon_width = hooks_.icon_width;
  tray.icon_height = hooks_.icon_height;
  tray.visible = visible;
  if (auto error = shell_.set_tray(std::move(tray))) return std::unexpected(std::move(*error));
  return {};
}

void Tray::rebuild_menu() {
  if (shutting_down() || !shell_.has_tray(kTrayId)) return;
  auto items = build_tray_menu();
  if (!items) return spdlog::error("Failed to rebuild the tray menu: {}", items.error());
  if (auto error = shell_.set_tray_menu(kTrayId, std::move(*items)))
    spdlog::error("Failed to apply the rebuilt tray menu: {}", *error);
}

void Tray::update_tray_menu() {
  if (shutting_down()) return;
  const auto refs = menu_refs();
  if (!refs) {
    // Building and installing a menu is the toolkit's main-thread work.
    shell_.post([this] {
      if (shutting_down() || !shell_.has_tray(kTrayId)) return;
      auto items = build_tray_menu();
      if (!items) return spdlog::error("Failed to build tray menu: {}", items.error());
      if (auto error = shell_.set_tray_menu(kTrayId, std::move(*items)))
        spdlog::error("Failed to update tray menu: {}", *error);
    });
    return;
  }
  auto desktop = hooks_.desktop_state ? hooks_.desktop_state() : nullptr;
  auto state = hooks_.app_state ? hooks_.app_state() : nullptr;
  if (!state) return;
  const desktop::Locale locale = desktop ? desktop->get_locale() : desktop::Locale();
  shell_.set_tray_item_text(refs->proxy_item,
                            std::string(menus::tray_proxy_text(locale, state->proxy_running())));
  const auto switches = tool_switches(*state);
  for (std::size_t i = 0; i < refs->tool_items.size(); ++i)
    shell_.set_tray_item_checked(refs->tool_items[i], switches[i]);
}

std::expected<void, std::string> Tray::set_tray_visible(bool visible) {
  if (!shell_.has_tray(kTrayId)) {
    if (!visible) return {};
    return create_tray_with_visibility(true);
  }
  if (auto error = shell_.set_tray_visible(kTrayId, visible)) return std::unexpected(std::move(*error));
  return {};
}

void Tray::toggle_proxy() {
  auto state = hooks_.app_state ? hooks_.app_state() : nullptr;
  if (!state) return;
  // Detached: the click returns at once, and the engine's claim refuses a start or stop under way.
  if (state->proxy_running())
    boost::asio::co_spawn(hooks_.runtime, stop_proxy(state), boost::asio::detached);
  else
    boost::asio::co_spawn(hooks_.runtime, start_proxy(state, state->proxy_port()), boost::asio::detached);
}

void Tray::open_tool(std::string_view tool, std::string_view text_key) {
  auto desktop = hooks_.desktop_state ? hooks_.desktop_state() : nullptr;
  const auto request =
      tool_window_request(tool, text_key, desktop ? desktop->get_locale() : desktop::Locale());
  auto opened = hooks_.open_window
                    ? hooks_.open_window(request)
                    : std::unexpected(std::string("tool windows are not available in this build"));
  if (!opened) spdlog::error("Failed to open the {} tool window: {}", tool, opened.error());
}

void Tray::open_settings() {
  auto desktop = hooks_.desktop_state ? hooks_.desktop_state() : nullptr;
  const auto request = settings_window_request(desktop ? desktop->get_locale() : desktop::Locale());
  auto opened = hooks_.open_window
                    ? hooks_.open_window(request)
                    : std::unexpected(std::string("tool windows are not available in this build"));
  if (!opened) spdlog::error("Failed to open settings window: {}", opened.error());
}

void Tray::handle_menu_event(std::string_view id) {
  spdlog::debug("Tray menu event: {}", id);
  if (id == "tray_quit") return shell_.exit(0);
  if (id == "tray_settings") return open_settings();
  if (id == "tray_open_window") {
    if (hooks_.show_main_window) return hooks_.show_main_window();
    return spdlog::error("Failed to recreate main window: {}",
                         "showing the main window is not available in this build");
  }
  if (id == "tray_add_marker") {
    if (hooks_.add_marker) hooks_.add_marker();
    return;
  }
  if (id == "tray_proxy_toggle") return toggle_proxy();
  for (const menus::ToolEntry& tool : menus::kTrayTools)
    if (tool.open_id == id) return open_tool(tool.tool, tool.text_key);
  if (const auto index = switch_index(id)) {
    if (auto state = hooks_.app_state ? hooks_.app_state() : nullptr) flip_switch(*state, *index);
  }
  // Every other id is another menu's. The switcher entries among them are the application menu
  // listener's alone, so that a click on one switches once.
}

}  // namespace corvane::app::tray
