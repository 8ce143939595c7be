#pragma once
// The window commands: open a tool window (or bring back the one already open under its label),
// show, focus and close windows by label. Every window change is a request the shell carries out
// on its main thread; a body only reports whether the request could be handed over.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "error/proxy_error.h"
#include "models/json_form.h"

namespace corvane::shell {
class Shell;
struct WindowSpec;
}  // namespace corvane::shell
namespace corvane::desktop {
class DesktopState;
namespace window_geometry {
struct RestoredGeometry;
}
}  // namespace corvane::desktop

namespace corvane::commands::window {

// All seven keys are required; further keys are ignored.
struct ToolWindowOptions {
  std::string label, title, url;  // `url`: a path and query of our own front end
  double width = 0, height = 0, min_width = 0, min_height = 0;

  static constexpr std::string_view kName = "ToolWindowOptions";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"label"}, self.label);
    visit(Field{"title"}, self.title);
    visit(Field{"url"}, self.url);
    visit(Field{"width"}, self.width);
    visit(Field{"height"}, self.height);
    visit(Field{"minWidth"}, self.min_width);
    visit(Field{"minHeight"}, self.min_height);
  }
  bool operator==(const ToolWindowOptions&) const = default;
};

// {"created": bool}: false when a window with the label was open already and was brought forward.
struct OpenToolWindowResult {
  bool created = false;

  static constexpr std::string_view kName = "OpenToolWindowResult";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"created"}, self.created);
  }
  bool operator==(const OpenToolWindowResult&) const = default;
};

// What opening a window needs: the shell whose main thread owns the windows, and the desktop state
// whose geometry store places them (none: windows open at the size asked for, and nothing is
// remembered).
struct WindowContext {
  shell::Shell& shell;
  std::shared_ptr<desktop::DesktopState> desktop;
  // The shell's main thread: a call made there runs at once, any other waits for it.
  std::thread::id main_thread;
};

// The first failing rule: a label blank after trimming, a width or height not above zero, or a
// `url` that is not a path of our front end ("//host", "https:", "file:" and the like).
std::expected<void, error::WindowError> validate_window_options(const ToolWindowOptions& options);

// Validates, then shows and focuses the window open under the label, or builds a new one hidden,
// placed where the geometry store remembers it. Callable from any thread.
std::expected<OpenToolWindowResult, error::WindowError> open_tool_window_with_options(
    WindowContext& ctx, const ToolWindowOptions& options);

// The same steps, on the shell's main thread only.
std::expected<OpenToolWindowResult, error::WindowError> open_on_main_thread(WindowContext& ctx,
                                                                            const ToolWindowOptions& options);

// What a restored geometry puts on a window before it is built (logical units), and the exact
// physical values it applies once the window exists (nothing for a maximized one; failures are
// logged and the next step still runs).
void seed(const desktop::window_geometry::RestoredGeometry& restored, shell::WindowSpec& spec);
void apply(const desktop::window_geometry::RestoredGeometry& restored, shell::Shell& shell,
           std::string_view label);
// The geometry remembered for a window about to be built, checked against the shell's monitors.
desktop::window_geometry::RestoredGeometry restore(desktop::DesktopState& desktop, const shell::Shell& shell,
                                                   std::string_view label);
// Lets the geometry store keep the new window's geometry when its key has none yet.
void adopt(desktop::DesktopState& desktop, shell::Shell& shell, std::string_view label);

// The command bodies, as tasks on the async runtime: each hands its request to the main thread.
boost::asio::awaitable<std::expected<OpenToolWindowResult, error::WindowError>> open_tool_window(
    shell::Shell& shell, std::shared_ptr<desktop::DesktopState> desktop, ToolWindowOptions options);
// Show then focus; nothing for an unknown label.
boost::asio::awaitable<std::expected<void, error::WindowError>> show_tool_window(shell::Shell& shell,
                                                                                 std::string label);
// Focus only; false for an unknown label.
boost::asio::awaitable<std::expected<bool, error::WindowError>> focus_tool_window(shell::Shell& shell,
                                                                                  std::string label);
// The close button's request; nothing for an unknown label.
boost::asio::awaitable<std::expected<void, error::WindowError>> close_tool_window(shell::Shell& shell,
                                                                                  std::string label);

}  // namespace corvane::commands::window
