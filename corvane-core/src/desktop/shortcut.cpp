// The key table and the accelerator reader.

#include "desktop/shortcut.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include <optional>
#include <vector>
#include "base/limits.h"

namespace corvane::desktop::global_shortcuts {

namespace {

// Turns shortcut text into a modifier mask plus a key code, and that pair back into stored text or
// a GTK accelerator. parse_shortcut passes trimmed text to read_text, which splits it at '+' and
// resolves the pieces through the modifier words, the key table and the aliases; parse_shortcut
// then refuses media keys and too few modifiers. Both writers start from the resulting
// KeyCombination. Codes are views into the constant table, so a combination outlives the text it
// was read from.
struct Key {
  std::string_view code;    // W3C code name
  std::string_view keysym;  // X keysym name as GTK accelerators spell it
  // Set for rows that read_text resolves but parse_shortcut refuses, so the user is told it is a
  // media key rather than an unknown one.
  bool media = false;
};

// The code identifies a row, the keysym does not: MediaPlayPause and MediaPlay both map to
// XF86AudioPlay. Letter and digit codes must keep the forms KeyA and Digit0, which key_by_name
// builds from a single character.
constexpr std::array kKeys = std::to_array<Key>({
    {"KeyA", "a"},
    {"KeyB", "b"},
    {"KeyC", "c"},
    {"KeyD", "d"},
    {"KeyE", "e"},
    {"KeyF", "f"},
    {"KeyG", "g"},
    {"KeyH", "h"},
    {"KeyI", "i"},
    {"KeyJ", "j"},
    {"KeyK", "k"},
    {"KeyL", "l"},
    {"KeyM", "m"},
    {"KeyN", "n"},
    {"KeyO", "o"},
    {"KeyP", "p"},
    {"KeyQ", "q"},
    {"KeyR", "r"},
    {"KeyS", "s"},
    {"KeyT", "t"},
    {"KeyU", "u"},
    {"KeyV", "v"},
    {"KeyW", "w"},
    {"KeyX", "x"},
    {"KeyY", "y"},
    {"KeyZ", "z"},
    {"Digit0", "0"},
    {"Digit1", "1"},
    {"Digit2", "2"},
    {"Digit3", "3"},
    {"Digit4", "4"},
    {"Digit5", "5"},
    {"Digit6", "6"},
    {"Digit7", "7"},
    {"Digit8", "8"},
    {"Digit9", "9"},
    {"F1", "F1"},
    {"F2", "F2"},
    {"F3", "F3"},
    {"F4", "F4"},
    {"F5", "F5"},
    {"F6", "F6"},
    {"F7", "F7"},
    {"F8", "F8"},
    {"F9", "F9"},
    {"F10", "F10"},
    {"F11", "F11"},
    {"F12", "F12"},
    {"F13", "F13"},
    {"F14", "F14"},
    {"F15", "F15"},
    {"F16", "F16"},
    {"F17", "F17"},
    {"F18", "F18"},
    {"F19", "F19"},
    {"F20", "F20"},
    {"F21", "F21"},
    {"F22", "F22"},
    {"F23", "F23"},
    {"F24", "F24"},
    {"Backquote", "grave"},
    {"Minus", "minus"},
    {"Equal", "equal"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"Space", "space"},
    {"Enter", "Return"},
    {"Tab", "Tab"},
    {"Escape", "Escape"},
    {"Backspace", "BackSpace"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"CapsLock", "Caps_Lock"},
    {"NumLock", "Num_Lock"},
    {"ScrollLock", "Scroll_Lock"},
    {"PrintScreen", "Print"},
    {"Pause", "Pause"},
    {"Numpad0", "KP_0"},
    {"Numpad1", "KP_1"},
    {"Numpad2", "KP_2"},
    {"Numpad3", "KP_3"},
    {"Numpad4", "KP_4"},
    {"Numpad5", "KP_5"},
    {"Numpad6", "KP_6"},
    {"Numpad7", "KP_7"},
    {"Numpad8", "KP_8"},
    {"Numpad9", "KP_9"},
    {"NumpadAdd", "KP_Add"},
    {"NumpadSubtract", "KP_Subtract"},
    {"NumpadMultiply", "KP_Multiply"},
    {"NumpadDivide", "KP_Divide"},
    {"NumpadDecimal", "KP_Decimal"},
    {"NumpadEnter", "KP_Enter"},
    {"NumpadEqual", "KP_Equal"},
    {"MediaPlayPause", "XF86AudioPlay", true},
    {"MediaStop", "XF86AudioStop", true},
    {"MediaTrackNext", "XF86AudioNext", true},
    {"MediaTrackPrevious", "XF86AudioPrev", true},
    {"MediaPause", "XF86AudioPause", true},
    {"MediaPlay", "XF86AudioPlay", true},
    {"AudioVolumeDown", "XF86AudioLowerVolume", true},
    {"AudioVolumeMute", "XF86AudioMute", true},
    {"AudioVolumeUp", "XF86AudioRaiseVolume", true},
});

// Short names, upper-cased as they are compared.
struct Alias {
  std::string_view name;
  // Must be spelled exactly as in kKeys, since key_by_code compares case-sensitively; a misspelt
  // code would turn the alias into an unknown key.
  std::string_view code;
};
constexpr std::array kAliases = std::to_array<Alias>({
    {"`", "Backquote"},
    {"-", "Minus"},
    {"=", "Equal"},
    {"[", "BracketLeft"},
    {"]", "BracketRight"},
    {"\\", "Backslash"},
    {";", "Semicolon"},
    {"'", "Quote"},
    {",", "Comma"},
    {".", "Period"},
    {"/", "Slash"},
    {"UP", "ArrowUp"},
    {"DOWN", "ArrowDown"},
    {"LEFT", "ArrowLeft"},
    {"RIGHT", "ArrowRight"},
    {"ESC", "Escape"},
    {"NUM0", "Numpad0"},
    {"NUM1", "Numpad1"},
    {"NUM2", "Numpad2"},
    {"NUM3", "Numpad3"},
    {"NUM4", "Numpad4"},
    {"NUM5", "Numpad5"},
    {"NUM6", "Numpad6"},
    {"NUM7", "Numpad7"},
    {"NUM8", "Numpad8"},
    {"NUM9", "Numpad9"},
    {"NUMADD", "NumpadAdd"},
    {"NUMSUBTRACT", "NumpadSubtract"},
    {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMDIVIDE", "NumpadDivide"},
    {"NUMDECIMAL", "NumpadDecimal"},
    {"NUMENTER", "NumpadEnter"},
    {"NUMEQUAL", "NumpadEqual"},
    {"RETURN", "Enter"},
});

// Changes ASCII letters alone and ignores the locale; other bytes, UTF-8 sequences included, pass
// through.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Exact, case-sensitive match. The pointer refers to the constant table and stays valid for the
// whole run; null means no row has that code.
const Key* key_by_code(std::string_view code) {
  for (const Key& key : kKeys)
    if (key.code == code) return &key;
  return nullptr;
}

// Tries full codes first, then a lone letter or digit, then aliases, all without regard to case.
// So "keym" matches KeyM directly, "m" becomes KeyM, "5" becomes Digit5 and "esc" goes through its
// alias to Escape. Keysyms are not consulted: "grave" finds nothing.
const Key* key_by_name(std::string_view piece) {
  std::string wanted = upper(piece);
  for (const Key& key : kKeys)
    if (upper(key.code) == wanted) return &key;
  if (wanted.size() == 1 && wanted[0] >= 'A' && wanted[0] <= 'Z')
    return key_by_code(fmt::format("Key{}", wanted));
  if (wanted.size() == 1 && wanted[0] >= '0' && wanted[0] <= '9')
    return key_by_code(fmt::format("Digit{}", wanted));
  for (const Alias& alias : kAliases)
    if (alias.name == wanted) return key_by_code(alias.code);
  return nullptr;
}

std::optional<std::uint8_t> modifier_by_name(std::string_view piece) {
  std::string name = upper(piece);
  if (name == "ALT" || name == "OPTION") return kAlt;
  if (name == "CTRL" || name == "CONTROL") return kControl;
  if (name == "SHIFT") return kShift;
  // The command-or-control words map to Super on every platform here, not to Control.
  if (name == "SUPER" || name == "CMD" || name == "COMMAND" || name == "CMDORCTRL" ||
      name == "CMDORCONTROL" || name == "COMMANDORCTRL" || name == "COMMANDORCONTROL")
    return kSuper;
  return std::nullopt;
}

ShortcutError invalid(std::string message) {
  return {ShortcutError::Invalid, std::move(message)};
}

// Accepts either one key alone, or modifiers followed by exactly one key. Too few modifiers is
// left to parse_shortcut, so a bare "F5" succeeds here with a zero mask.
std::expected<KeyCombination, ShortcutError> read_text(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    // Since '+' is the separator, the plus character cannot name a key; the keypad one is written
    // "numadd". A trailing '+' leaves an empty last piece, which the loop below reports.
    std::size_t plus = text.find('+', start);
    pieces.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  auto unknown_key = [](std::string_view piece) {
    return invalid(fmt::format("\"{}\" is not a valid key for a hot key", piece));
  };
  // A lone piece is looked up as a key without trying modifiers, so "shift" or empty text is
  // reported as an invalid key instead of a format error.
  if (pieces.size() == 1) {
    const Key* key = key_by_name(pieces[0]);
    if (!key) return std::unexpected(unknown_key(pieces[0]));
    return KeyCombination{0, key->code};
  }
  KeyCombination combination;
  bool have_key = false;
  for (std::string_view piece : pieces) {
    if (piece.empty())
      return std::unexpected(invalid(fmt::format("Found empty token while parsing hotkey: {}", text)));
    // A non-empty piece after the main key is refused, modifier or not: "K+shift" ends here, on
    // its second piece.
    if (have_key)
      return std::unexpected(
          invalid(fmt::format("Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and "
                              "only one main key, for "
                              "example: \"Shift + Alt + K\"",
                              text)));
    if (auto modifier = modifier_by_name(piece)) {
      // Repeats and synonyms collapse in the mask: "ctrl+control+K" sets one bit.
      combination.modifiers |= *modifier;
      continue;
    }
    const Key* key = key_by_name(piece);
    if (!key) return std::unexpected(unknown_key(piece));
    combination.code = key->code;
    have_key = true;
  }
  // Reached by modifiers alone, such as "shift+alt".
  if (!have_key)
    return std::unexpected(invalid(fmt::format(
        "Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and only one main key, for "
        "example: \"Shift + Alt + K\"",
        text)));
  return combination;
}

}  // namespace

std::string ShortcutError::text() const {
  switch (kind) {
    case Invalid:
      return fmt::format("Invalid shortcut: {}", message);
    case TooFewModifiers:
      // Reads the same limit that parse_shortcut enforces, so the message and the check cannot
      // drift apart.
      return fmt::format("A global shortcut needs at least {} modifier keys",
                         base::kDesktopLimits.shortcut_min_modifier_count);
    case Unavailable:
      return "The system refused this shortcut; another app may already use it";
    case ReleaseFailed:
      return "The system did not release the current shortcut";
    case NotReady:
      return "Global shortcuts are not available yet";
  }
  return {};
}

nlohmann::json ShortcutError::to_json() const {
  switch (kind) {
    case Invalid:
      return {{"type", "invalid"}, {"message", message}};
    case TooFewModifiers:
      return {{"type", "tooFewModifiers"}};
    case Unavailable:
      return {{"type", "unavailable"}};
    case ReleaseFailed:
      return {{"type", "releaseFailed"}};
    case NotReady:
      return {{"type", "notReady"}};
  }
  return nullptr;
}

// The fixed order gives equal combinations equal text: "cmd+option+shift+m" parses to 8 | 4 | 1 =
// 13 and is written as "shift+alt+super+KeyM". parse_shortcut reads that form back to the same
// value.
std::string write_accelerator(const KeyCombination& combination) {
  std::string out;
  if (combination.modifiers & kShift) out += "shift+";
  if (combination.modifiers & kControl) out += "control+";
  if (combination.modifiers & kAlt) out += "alt+";
  if (combination.modifiers & kSuper) out += "super+";
  out += combination.code;
  return out;
}

std::expected<KeyCombination, ShortcutError> parse_shortcut(std::string_view text) {
  auto combination = read_text(trim(text));
  if (!combination) return combination;
  // The dereference relies on read_text filling the code from a kKeys row, so the lookup finds it.
  // Media keys are refused before the count, whatever modifiers they have.
  if (key_by_code(combination->code)->media)
    return std::unexpected(invalid(fmt::format("{} is a media key", combination->code)));
  // Counts distinct bits, not words: "shift+shift+K" has one modifier.
  int count = 0;
  for (std::uint8_t bit : {kShift, kControl, kAlt, kSuper})
    if (combination->modifiers & bit) ++count;
  if (count < base::kDesktopLimits.shortcut_min_modifier_count)
    return std::unexpected(ShortcutError{ShortcutError::TooFewModifiers, {}});
  return combination;
}

std::string keybinder_accelerator(const KeyCombination& combination) {
  std::string out;
  if (combination.modifiers & kShift) out += "<Shift>";
  if (combination.modifiers & kControl) out += "<Control>";
  if (combination.modifiers & kAlt) out += "<Alt>";
  if (combination.modifiers & kSuper) out += "<Super>";
  const Key* key = key_by_code(combination.code);
  // A code without a row is passed on as it stands; KeyM becomes "m" and Enter becomes "Return".
  out += key ? key->keysym : combination.code;
  return out;
}

KeyCombination default_combination() {
  // Dereferences without a check, so kDefaultAccelerator must keep parsing and must carry at least
  // the minimum number of modifiers; dereferencing an expected that holds an error is undefined
  // behaviour.
  return *parse_shortcut(kDefaultAccelerator);
}

}  // namespace corvane::desktop::global_shortcuts
