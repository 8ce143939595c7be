#pragma once
// The appearance command bodies: the language of the native texts and the windows' theme.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "desktop/desktop_state.h"

namespace corvane::commands::appearance {

// {"trayIconVisible": ..., "language": "en" or "fr", "themeMode": ...}, keys in that order.
nlohmann::ordered_json get_appearance_settings(const desktop::DesktopState& state);

// Both refuse what they cannot read with the argument as sent; setting the current value again
// writes nothing and refreshes nothing.
std::expected<void, std::string> set_app_language(desktop::DesktopState& state, std::string_view language);
std::expected<void, std::string> set_app_theme_mode(desktop::DesktopState& state, std::string_view mode);

// Needs the connected app; the tray changes first, and the setting is saved only when it changed.
std::expected<void, std::string> set_tray_icon_visible(desktop::DesktopState& state, bool visible);

}  // namespace corvane::commands::appearance
