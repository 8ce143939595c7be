#pragma once
// The desktop shell's own on-screen texts (menus, tray, window titles, notifications), in English and
// French, looked up by dotted id. Lookups return views of the compiled-in tables and never allocate.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::desktop {

// The language of the native texts.
class Locale {
 public:
  enum Value { English, French };
  constexpr Locale(Value value = English) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // "en" or "fr".
  std::string_view code() const { return value_ == French ? "fr" : "en"; }

  // Takes the tag up to the first '-' or '_', untrimmed, compared case-insensitively (ASCII) with
  // "en" and "fr": "fr-CA" and "FR_fr" give French; "de-DE", "english", "-fr" and " fr" give nothing.
  static std::optional<Locale> from_language_tag(std::string_view tag);

 private:
  Value value_;
};

namespace i18n {

struct Entry {
  std::string_view key;
  std::string_view text;
};

inline constexpr std::size_t kEntryCount = 73;

// The table of one locale, sorted by key in byte order.
const Entry* table(Locale locale);

// The text of `key` in that locale's table only.
std::optional<std::string_view> lookup(Locale locale, std::string_view key);

// The text in `locale`, else (after one error line) the English text, else the key itself.
std::string_view translate(Locale locale, std::string_view key);

// translate() with each "{{name}}" replaced by the first parameter of that exact name; a placeholder
// no parameter names, and an unclosed "{{", stay as written. Values are never searched again.
std::string translate_with(Locale locale, std::string_view key,
                           const std::vector<std::pair<std::string_view, std::string_view>>& parameters);

}  // namespace i18n
}  // namespace corvane::desktop
