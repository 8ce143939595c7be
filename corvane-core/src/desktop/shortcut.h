#pragma once
// Accelerator text of the global marker shortcut: reading what a user or a settings file wrote,
// the written form ("shift+alt+super+KeyM"), and the form keybinder takes on Linux.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::desktop::global_shortcuts {

enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

struct KeyCombination {
  std::uint8_t modifiers = 0;
  std::string_view code;  // the W3C UI Events code name, a view of a static table: "KeyM", "F5"
  bool operator==(const KeyCombination&) const = default;
};

inline constexpr std::string_view kDefaultAccelerator = "shift+alt+super+KeyM";

struct ShortcutError {
  enum Kind { Invalid, TooFewModifiers, Unavailable, ReleaseFailed, NotReady };
  Kind kind;
  std::string message;  // Invalid only
  std::string text() const;
  // {"type": "invalid", "message": ...} or {"type": "tooFewModifiers"} and so on.
  nlohmann::json to_json() const;
  bool operator==(const ShortcutError&) const = default;
};

// Modifier words in the fixed order "shift+", "control+", "alt+", "super+", then the code name.
std::string write_accelerator(const KeyCombination& combination);

// Reads the text leniently (modifier aliases, short key names, any case and spacing) and refuses
// media keys and fewer than two modifiers.
std::expected<KeyCombination, ShortcutError> parse_shortcut(std::string_view text);

// The GTK accelerator keybinder binds: "<Shift><Alt><Super>m".
std::string keybinder_accelerator(const KeyCombination& combination);

KeyCombination default_combination();

}  // namespace corvane::desktop::global_shortcuts
