// Changing the language and the theme.

#include "commands/appearance.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::commands::appearance {

nlohmann::ordered_json get_appearance_settings(const desktop::DesktopState& state) {
  nlohmann::ordered_json out;
  out["trayIconVisible"] = state.get_tray_icon_visible();
  out["language"] = state.get_locale().code();
  out["themeMode"] = state.get_theme_mode().tag();
  return out;
}

std::expected<void, std::string> set_app_language(desktop::DesktopState& state, std::string_view language) {
  auto locale = desktop::Locale::from_language_tag(language);
  if (!locale) return std::unexpected(fmt::format("Unsupported language: {}", language));
  if (!state.set_locale(*locale)) return {};
  state.save_appearance_settings_to_file();
  if (auto app = state.app(); app && app->refresh_localized_ui) app->refresh_localized_ui();
  return {};
}

std::expected<void, std::string> set_app_theme_mode(desktop::DesktopState& state, std::string_view mode) {
  auto theme = desktop::ThemeMode::from_tag(mode);
  if (!theme) return std::unexpected(fmt::format("Unsupported theme mode: {}", mode));
  if (!state.set_theme_mode(*theme)) return {};
  state.save_appearance_settings_to_file();
  if (auto app = state.app(); app && app->refresh_window_appearance) app->refresh_window_appearance(*theme);
  return {};
}

std::expected<void, std::string> set_tray_icon_visible(desktop::DesktopState& state, bool visible) {
  auto app = state.app();
  if (!app) return std::unexpected(std::string("Cannot update tray icon before app handle is available"));
  if (app->set_tray_visible)
    if (auto shown = app->set_tray_visible(visible); !shown) return shown;
  if (state.set_tray_icon_visible(visible)) state.save_appearance_settings_to_file();
  return {};
}

}  // namespace corvane::commands::appearance
