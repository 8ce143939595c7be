// Window chrome by label: the theme, the page's backdrop and the remembered title-bar heights.
#include "app/macos_window.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "base/limits.h"
#include "base/unicode.h"

namespace corvane::macos_window {

namespace {

// The title-bar height last asked for, by window label; shared by every thread that asks.
struct TitleBarHeights {
  std::mutex mutex;
  std::map<std::string, double, std::less<>> by_label;
};

TitleBarHeights& heights() {
  static TitleBarHeights table;
  return table;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

shell::RgbaColor rgba_of(const BackdropColor& c) {
  return {c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

constexpr std::string_view kLoopEnded = "the event loop has ended";

}  // namespace

std::optional<BackdropColor> parse_backdrop_color(std::string_view text) {
  text = base::trim_white_space(text);
  if (!text.starts_with('#')) return std::nullopt;
  const std::string_view digits = text.substr(1);
  const std::size_t n = digits.size();
  if (n != 3 && n != 4 && n != 6 && n != 8) return std::nullopt;
  const bool short_form = n <= 4;
  uint8_t channels[4] = {0, 0, 0, 255};
  const std::size_t count = short_form ? n : n / 2;
  for (std::size_t i = 0; i < count; ++i) {
    int value = 0;
    if (short_form) {
      const int d = hex_digit(digits[i]);
      if (d < 0) return std::nullopt;
      value = d * 17;  // #abc is #aabbcc
    } else {
      const int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      value = hi * 16 + lo;
    }
    channels[i] = static_cast<uint8_t>(value);
  }
  return BackdropColor{channels[0], channels[1], channels[2], channels[3]};
}

std::expected<void, std::string> check_title_bar_height(double height) {
  if (std::isfinite(height) && height >= base::kMinTitleBarHeightPoints &&
      height <= base::kMaxTitleBarHeightPoints)
    return {};
  // fmt writes the shortest form that reads back: 28, 27.9.
  return std::unexpected(fmt::format("Invalid title bar height: {}; expected {}..={}", height,
                                     base::kMinTitleBarHeightPoints, base::kMaxTitleBarHeightPoints));
}

void set_window_appearance(shell::Shell& shell, std::string_view label, desktop::ThemeMode mode) {
  shell.set_window_theme(label, mode.tag());
}

void apply_theme_mode(shell::Shell& shell, std::string_view label, desktop::ThemeMode mode) {
  if (shell.on_main_thread()) return set_window_appearance(shell, label, mode);
  if (!shell.post([&shell, label = std::string(label), mode] { set_window_appearance(shell, label, mode); }))
    spdlog::warn("macos_window: failed to dispatch appearance change to main thread: {}", kLoopEnded);
}

void apply_vibrancy(shell::Shell& shell, std::string_view label) {
  const auto disable_background = [&shell, label = std::string(label)] {
    if (auto error = shell.set_page_background(label, shell::RgbaColor{0, 0, 0, 0}))
      spdlog::warn("Failed to disable WKWebView background: {}", *error);
  };
  if (shell.on_main_thread()) return disable_background();
  if (!shell.post(disable_background)) spdlog::warn("Failed to disable WKWebView background: {}", kLoopEnded);
}

std::expected<void, std::string> set_backdrop_color(shell::Shell& shell, std::string_view label,
                                                    std::string_view text) {
  const auto color = parse_backdrop_color(text);
  if (!color) {
    spdlog::warn("macos_window: ignoring unparseable backdrop color: {}", text);
    return std::unexpected("Invalid hex color: " + std::string(text));
  }
  // A window closed meanwhile has nothing to paint: not an error.
  const bool posted = shell.post([&shell, label = std::string(label), rgba = rgba_of(*color)] {
    (void)shell.set_page_background(label, rgba);
  });
  if (!posted) spdlog::warn("macos_window: failed to dispatch backdrop paint to main thread: {}", kLoopEnded);
  return {};
}

std::expected<void, std::string> center_traffic_lights(shell::Shell& shell, std::string_view label,
                                                       double height) {
  if (auto checked = check_title_bar_height(height); !checked) return checked;
  {
    auto& table = heights();
    std::lock_guard lock(table.mutex);
    table.by_label.insert_or_assign(std::string(label), height);
  }
  // A window closed meanwhile has no buttons to move: not an error.
  const auto centre = [&shell, label = std::string(label), height] {
    (void)shell.set_title_bar_height(label, height);
  };
  if (shell.on_main_thread()) {
    centre();
    return {};
  }
  if (!shell.post(centre))
    return std::unexpected(fmt::format("Failed to center traffic lights: {}", kLoopEnded));
  return {};
}

std::optional<double> title_bar_height(std::string_view label) {
  auto& table = heights();
  std::lock_guard lock(table.mutex);
  const auto it = table.by_label.find(label);
  if (it == table.by_label.end()) return std::nullopt;
  return it->second;
}

void handle_window_event(std::string_view label, shell::WindowEvent event) {
  if (event != shell::WindowEvent::Destroyed) return;
  auto& table = heights();
  std::lock_guard lock(table.mutex);
  if (const auto it = table.by_label.find(label); it != table.by_label.end()) table.by_label.erase(it);
}

}  // namespace corvane::macos_window
