// Showing the main window, or building it again with the settings it started with.
#include "app/main_window.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <utility>

#include "app/macos_window.h"
#include "commands/window.h"
#include "desktop/desktop_state.h"
#include "desktop/menus.h"

namespace corvane::app {

namespace {

void ignore_failure(shell::Shell& shell, std::string_view op) {
  if (auto failed = shell.window_operation(kMainWindowLabel, op))
    spdlog::debug("The main window did not take {}: {}", op, *failed);
}

}  // namespace

shell::WindowSpec main_window_spec(desktop::Locale locale, const std::string& product_name) {
  shell::WindowSpec spec;
  spec.label = std::string(kMainWindowLabel);
  const std::string product = desktop::menus::product_display_name(
      product_name.empty() ? std::nullopt : std::optional<std::string>(product_name));
  spec.title = desktop::menus::window_title(kMainWindowLabel, locale, product).value_or(product);
  spec.width = 1400;
  spec.height = 900;
  spec.min_width = 800;
  spec.min_height = 600;
  spec.overlay_title_bar = true;
  return spec;
}

void show_main_window(const MainWindow& main) {
  shell::Shell& shell = main.shell;
  if (shell.has_window(kMainWindowLabel)) {
    for (const std::string_view op : {"show", "unminimize", "set_focus"}) ignore_failure(shell, op);
    return;
  }
  const auto desktop = main.desktop ? main.desktop() : nullptr;
  shell::WindowSpec spec =
      main_window_spec(desktop ? desktop->get_locale() : desktop::Locale{}, main.product_name);
  std::optional<desktop::window_geometry::RestoredGeometry> restored;
  if (desktop) {
    restored = commands::window::restore(*desktop, shell, kMainWindowLabel);
    commands::window::seed(*restored, spec);
  }
  if (auto failed = shell.create_window(spec)) {
    spdlog::error("Failed to recreate main window: {}", *failed);
    return;
  }
  if (desktop) {
    commands::window::apply(*restored, shell, kMainWindowLabel);
    commands::window::adopt(*desktop, shell, kMainWindowLabel);
  }
  macos_window::apply_theme_mode(
      shell, kMainWindowLabel,
      desktop ? desktop->get_theme_mode() : desktop::ThemeMode{desktop::ThemeMode::System});
  macos_window::apply_vibrancy(shell, kMainWindowLabel);
  ignore_failure(shell, "set_focus");
}

void show_main_window_soon(const MainWindow& main) {
  if (!main.shell.post([main] {
        if (main.shutting_down && main.shutting_down()) return;
        show_main_window(main);
      }))
    spdlog::error("Failed to schedule showing the main window: {}", "the event loop has ended");
}

desktop::deep_link::DeepLinkHooks deep_link_hooks(MainWindow main) {
  desktop::deep_link::DeepLinkHooks hooks;
  hooks.emit = [&shell = main.shell](std::string_view event) -> std::expected<void, std::string> {
    if (auto error = shell.emit(event, "null")) return std::unexpected(std::move(*error));
    return {};
  };
  hooks.show_main_window_soon = [main = std::move(main)] { show_main_window_soon(main); };
  return hooks;
}

}  // namespace corvane::app
