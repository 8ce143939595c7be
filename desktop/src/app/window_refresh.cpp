// Re-titling the known windows after a language change, and the theme on every window.
#include "app/window_refresh.h"

#include <spdlog/spdlog.h>

#include "app/macos_window.h"
#include "desktop/menus.h"

namespace corvane::app {

void retitle_windows(shell::Shell& shell, desktop::Locale locale, std::string_view product) {
  for (const std::string& label : shell.window_labels()) {
    const auto title = desktop::menus::window_title(label, locale, product);
    if (!title) continue;
    if (auto error = shell.set_window_title(label, *title))
      spdlog::error("Failed to relocalize window `{}`: {}", label, *error);
  }
}

void refresh_window_appearance(shell::Shell& shell, desktop::ThemeMode mode) {
  for (const std::string& label : shell.window_labels()) macos_window::apply_theme_mode(shell, label, mode);
}

}  // namespace corvane::app
