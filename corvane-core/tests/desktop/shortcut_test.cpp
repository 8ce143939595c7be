// Reading and writing accelerator texts.

#include "desktop/shortcut.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::desktop::global_shortcuts {
namespace {

// Whatever order and spelling the modifiers arrive in, both outputs list them as shift, control,
// alt, super, so "Control+Shift+/" comes out as "shift+control+Slash". A repeated modifier counts
// once: "shift+shift+ctrl+pageDOWN" is written with a single shift.
TEST(ParseShortcut, AcceptedTextsAreWrittenInTheFixedOrder) {
  struct Case {
    const char* text;
    const char* written;
    const char* keybinder;
  };
  const Case cases[] = {
      {"Shift+Alt+Command+M", "shift+alt+super+KeyM", "<Shift><Alt><Super>m"},
      {"shift + option + cmd + m", "shift+alt+super+KeyM", "<Shift><Alt><Super>m"},
      {"super+alt+shift+KeyM", "shift+alt+super+KeyM", "<Shift><Alt><Super>m"},
      {"  CmdOrCtrl+Shift+F5  ", "shift+super+F5", "<Shift><Super>F5"},
      {"ctrl+alt+up", "control+alt+ArrowUp", "<Control><Alt>Up"},
      {"Control+Shift+/", "shift+control+Slash", "<Shift><Control>slash"},
      {"alt+super+num5", "alt+super+Numpad5", "<Alt><Super>KP_5"},
      {"Alt+Ctrl+NUMENTER", "control+alt+NumpadEnter", "<Control><Alt>KP_Enter"},
      {"shift+ctrl+7", "shift+control+Digit7", "<Shift><Control>7"},
      {"shift+ctrl+esc", "shift+control+Escape", "<Shift><Control>Escape"},
      {"shift+shift+ctrl+pageDOWN", "shift+control+PageDown", "<Shift><Control>Page_Down"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_shortcut(c.text);
    // The assertion leaves the test at the first text that fails to parse, so the dereferences
    // below have a value and later rows are not run.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(write_accelerator(*parsed), c.written) << c.text;
    EXPECT_EQ(keybinder_accelerator(*parsed), c.keybinder) << c.text;
    // The written form reads back to the same combination.
    EXPECT_EQ(parse_shortcut(write_accelerator(*parsed)), parsed);
  }
  // The constant must itself be spelled in the fixed order. Editing it to an equivalent text such
  // as one with the modifiers swapped would break this comparison.
  EXPECT_EQ(write_accelerator(default_combination()), kDefaultAccelerator);
}

// The too-few-modifiers refusal has its own wording without the "Invalid shortcut: " prefix. Known
// media keys are named in their standard spelling even when typed in lower case, while unknown
// words are quoted as typed. A blank text is reported as an invalid key, not as an empty token.
TEST(ParseShortcut, RefusedTextsSayWhy) {
  // Shared tail of two refusals: a modifier after the main key ("Shift+M+Alt") and no main key at
  // all ("Shift+Alt").
  const std::string format =
      "an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {"Ctrl+M", "A global shortcut needs at least 2 modifier keys"},
      {"M", "A global shortcut needs at least 2 modifier keys"},
      {"Shift+Alt+MediaPlayPause", "Invalid shortcut: MediaPlayPause is a media key"},
      {"ctrl+alt+audiovolumeup", "Invalid shortcut: AudioVolumeUp is a media key"},
      {"Shift++M", "Invalid shortcut: Found empty token while parsing hotkey: Shift++M"},
      {"Shift+Alt+", "Invalid shortcut: Found empty token while parsing hotkey: Shift+Alt+"},
      {"Shift+M+Alt", "Invalid shortcut: Invalid hotkey format: \"Shift+M+Alt\", " + format},
      {"Shift+Alt", "Invalid shortcut: Invalid hotkey format: \"Shift+Alt\", " + format},
      {"", "Invalid shortcut: \"\" is not a valid key for a hot key"},
      {"   ", "Invalid shortcut: \"\" is not a valid key for a hot key"},
      {"Shift+Alt+Banana", "Invalid shortcut: \"Banana\" is not a valid key for a hot key"},
      {"Hyper+Alt+M", "Invalid shortcut: \"Hyper\" is not a valid key for a hot key"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_shortcut(c.text);
    // The error is read only once the parse is known to have failed.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
}

// The JSON message holds the bare detail, without the "Invalid shortcut: " prefix that the text
// form adds.
TEST(ShortcutError, JsonFormsCarryTheirType) {
  EXPECT_EQ(parse_shortcut("Shift+Alt+MediaStop").error().to_json(),
            nlohmann::json::parse(R"({"type":"invalid","message":"MediaStop is a media key"})"));
  EXPECT_EQ(parse_shortcut("Alt+K").error().to_json(),
            nlohmann::json::parse(R"({"type":"tooFewModifiers"})"));
  // This kind is built directly instead of through the parser, and with no detail its JSON is the
  // type alone.
  EXPECT_EQ((ShortcutError{ShortcutError::ReleaseFailed, {}}.to_json()),
            nlohmann::json::parse(R"({"type":"releaseFailed"})"));
}

}  // namespace
}  // namespace corvane::desktop::global_shortcuts
