#pragma once
// The appearance settings file, "appearance_settings.json": tray icon visibility, language, theme.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/i18n.h"

namespace corvane::desktop {

class ThemeMode {
 public:
  enum Value { Light, Dark, System };
  constexpr ThemeMode(Value value = System) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "light", "dark" or "system".
  std::string_view tag() const;
  // Trimmed of Unicode white space and lower-cased (ASCII) before the comparison: " Dark " is dark.
  static std::optional<ThemeMode> from_tag(std::string_view tag);

 private:
  Value value_;
};

inline constexpr std::string_view kAppearanceSettingsFile = "appearance_settings.json";

struct AppearanceSettingsConfig {
  bool tray_icon_visible = true;
  std::optional<std::string> language;    // as stored; null and absent read as none
  std::optional<std::string> theme_mode;  // likewise
};

// Unknown keys are ignored; a repeated key or a value of the wrong type refuses the whole file.
std::expected<AppearanceSettingsConfig, std::string> read_appearance_settings(std::string_view bytes);
// The three keys in their fixed order.
std::string write_appearance_settings(bool tray_icon_visible, Locale locale, ThemeMode theme);

// The language tag GLib's preferred names stand for: the first that is not "C" or "POSIX", without
// its ".codeset" and "@modifier" parts ("fr_CA.UTF-8" gives "fr_CA"); none when there is no such name.
std::optional<std::string> os_language_tag(const std::vector<std::string>& glib_language_names);
// The same for this process, from GLib's names (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::optional<std::string> system_language_tag();

}  // namespace corvane::desktop
