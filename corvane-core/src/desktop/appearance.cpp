// Reading and writing the appearance settings file.

#include "desktop/appearance.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include "storage/persistence/json_text.h"

namespace corvane::desktop {

namespace {

// Unicode white space as UTF-8 sequences, longest first within each lead byte.
std::size_t leading_space(std::string_view text) {
  static constexpr std::string_view kMultiByte[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text[0]) != std::string_view::npos) return 1;
  for (std::string_view space : kMultiByte)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos) return 1;
  for (std::size_t size : {2u, 3u})
    if (text.size() >= size && leading_space(text.substr(text.size() - size)) == size) return size;
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& object,
                                                                       const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string())
    return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return found->get<std::string>();
}

}  // namespace

std::string_view ThemeMode::tag() const {
  switch (value_) {
    case Light:
      return "light";
    case Dark:
      return "dark";
    case System:
      break;
  }
  return "system";
}

std::optional<ThemeMode> ThemeMode::from_tag(std::string_view tag) {
  std::string lower(trim_unicode(tag));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "light") return ThemeMode(Light);
  if (lower == "dark") return ThemeMode(Dark);
  if (lower == "system") return ThemeMode(System);
  return std::nullopt;
}

std::expected<AppearanceSettingsConfig, std::string> read_appearance_settings(std::string_view bytes) {
  auto value = storage::persistence::parse_json_text_unique_keys(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("expected an object"));
  AppearanceSettingsConfig config;
  if (auto tray = value->find("trayIconVisible"); tray != value->end()) {
    if (!tray->is_boolean())
      return std::unexpected(std::string("invalid type for `trayIconVisible`: expected a boolean"));
    config.tray_icon_visible = tray->get<bool>();
  }
  auto language = optional_string(*value, "language");
  if (!language) return std::unexpected(std::move(language.error()));
  config.language = std::move(*language);
  auto theme = optional_string(*value, "themeMode");
  if (!theme) return std::unexpected(std::move(theme.error()));
  config.theme_mode = std::move(*theme);
  return config;
}

std::string write_appearance_settings(bool tray_icon_visible, Locale locale, ThemeMode theme) {
  nlohmann::ordered_json record;
  record["trayIconVisible"] = tray_icon_visible;
  record["language"] = locale.code();
  record["themeMode"] = theme.tag();
  return record.dump(2);
}

std::optional<std::string> os_language_tag(const std::vector<std::string>& glib_language_names) {
  for (const std::string& name : glib_language_names) {
    std::string tag = name.substr(0, name.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    return tag;
  }
  return std::nullopt;
}

std::optional<std::string> system_language_tag() {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) names.emplace_back(*name);
  return os_language_tag(names);
}

}  // namespace corvane::desktop
