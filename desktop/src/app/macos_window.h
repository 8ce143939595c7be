#pragma once
// The native touches of our windows that the page cannot make itself: the light or dark look, the
// backdrop behind the page, and the title-bar height the page draws, by window label. The names
// are those of the macOS chrome; each says what it does on Linux, where GTK and WebKitGTK give a
// backdrop and a theme but have no vibrancy material. Window work runs on the main thread: from
// elsewhere it is posted there.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/appearance.h"
#include "shell/shell.h"

namespace corvane::macos_window {

struct BackdropColor {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const BackdropColor&) const = default;
};

// "#" and 3, 4, 6 or 8 hex digits (RGB, RGBA, RRGGBB, RRGGBBAA; a short form's digits doubled),
// white space around it ignored; alpha 255 when absent. None for anything else.
std::optional<BackdropColor> parse_backdrop_color(std::string_view text);

// A finite height from 28 to 128; else "Invalid title bar height: {}; expected {}..={}".
std::expected<void, std::string> check_title_bar_height(double height);

// Linux: GTK's dark-theme preference (its windows share one), "system" following the desktop.
// From any thread.
void apply_theme_mode(shell::Shell& shell, std::string_view label, desktop::ThemeMode mode);
// The main-thread part of apply_theme_mode.
void set_window_appearance(shell::Shell& shell, std::string_view label, desktop::ThemeMode mode);

// Linux: the page's web view stops painting its own background, so the window's themed one shows
// behind the page; there is no translucent material. From any thread.
void apply_vibrancy(shell::Shell& shell, std::string_view label);

// Linux: the web view's background colour. A colour that does not read fails with
// "Invalid hex color: " and the text as given, and nothing is painted; a window that is gone is
// not an error. From any thread.
std::expected<void, std::string> set_backdrop_color(shell::Shell& shell, std::string_view label,
                                                    std::string_view text);

// Linux: the height is checked and remembered for the label until its window is destroyed, and
// the window buttons of a window with an overlay title bar are centred in it on the main thread;
// "Failed to center traffic lights: {}" when that cannot be handed there.
std::expected<void, std::string> center_traffic_lights(shell::Shell& shell, std::string_view label,
                                                       double height);
// The height last remembered for the label.
std::optional<double> title_bar_height(std::string_view label);

// For every event of every window: a destroyed window's height is forgotten.
void handle_window_event(std::string_view label, shell::WindowEvent event);

}  // namespace corvane::macos_window
