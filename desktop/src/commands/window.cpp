// The window commands: validation, look-up, the build of a hidden tool window placed from the
// geometry store, and the show, focus and close requests handed to the shell's main thread.
#include "commands/window.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "app/macos_window.h"
#include "desktop/desktop_state.h"
#include "desktop/window_geometry.h"
#include "platform/monitors.h"
#include "shell/shell.h"

namespace corvane::commands::window {

namespace asio = boost::asio;
using error::WindowError;

namespace {

// Opens, shows, focuses and closes tool windows, with the shell calls made on its main thread. The
// coroutine commands pass a closure to on_main_thread and resume on their own executor; the
// synchronous open runs directly or blocks on a promise. Opening checks the options, reuses a
// window that has the same label, or else builds a hidden one. Stored geometry is used twice in
// that build: seed fills the specification before creation and apply sets the exact pixels after
// it. Capture and adopt carry geometry the other way, from the window to the store.
WindowError creation_failed(std::string text) {
  return WindowError(WindowError::Kind::CreationFailed, std::move(text));
}
WindowError operation_failed(std::string text) {
  return WindowError(WindowError::Kind::OperationFailed, std::move(text));
}

constexpr std::string_view kLoopEnded = "the event loop has ended";

// Empty text counts as blank too, since all_of holds for an empty range. The cast matters because
// isspace is undefined for negative char values, which UTF-8 bytes can be.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The shell's monitors as the geometry store reads them; none is an error, so only the size comes back.
class ShellMonitors final : public platform::MonitorSource {
 public:
  // Keeps a reference only, so the shell must outlive this object; restore makes one just for its
  // own call.
  explicit ShellMonitors(const shell::Shell& shell) : shell_(shell) {}
  std::expected<std::vector<platform::MonitorRect>, std::string> monitors() override {
    std::vector<platform::MonitorRect> out;
    // Negative sizes become 0 before the unsigned cast; without that, a width of -1 would turn
    // into 4294967295.
    for (const auto& m : shell_.monitors())
      out.push_back({m.position.x, m.position.y, static_cast<std::uint32_t>(std::max(0, m.size.width)),
                     static_cast<std::uint32_t>(std::max(0, m.size.height)), m.scale_factor});
    if (out.empty()) return std::unexpected(std::string("the display lists no monitors"));
    return out;
  }

 private:
  const shell::Shell& shell_;
};

// Runs `work` on the shell's main thread and resumes the caller on its own executor with the
// result; `refused` when the loop no longer takes work. The bodies below are not coroutines of
// their own: they hand this awaitable on, so no temporary lives across a suspension.
template <class R, class F>
asio::awaitable<R> on_main_thread(shell::Shell& shell, F work, R refused) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&shell](auto handler, F work, R refused) {
        // Tracked work tells the caller's execution context that something is still pending.
        // Without it the context could run dry and stop while the request waits in the shell's
        // queue, with nothing left to resume the coroutine.
        auto ex =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // The shell's queue holds copyable work; the handler can only be moved.
        auto held = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        // The work runs in the inner capture's initializer, so it executes on the main thread
        // while the closure is being built. Only the finished result travels to the caller's
        // executor, where the handler is called.
        const bool posted = shell.post([held, work = std::move(work), ex]() mutable {
          asio::post(ex, [held, result = work()]() mutable { (**held)(std::move(result)); });
        });
        // The refusal is posted as well, so the handler is not called from inside its own
        // initiation.
        if (!posted)
          asio::post(ex, [held, refused = std::move(refused)]() mutable { (**held)(std::move(refused)); });
      },
      asio::use_awaitable, std::move(work), std::move(refused));
}

// Show, then focus; the focus request is not sent after a failed show.
std::expected<void, WindowError> show_then_focus(shell::Shell& shell, std::string_view label) {
  // An operation returns a text only when it fails, so a set optional means failure here.
  for (const std::string_view op : {"show", "set_focus"})
    if (auto failed = shell.window_operation(label, op)) return std::unexpected(operation_failed(*failed));
  return {};
}

}  // namespace

std::expected<void, WindowError> validate_window_options(const ToolWindowOptions& options) {
  if (blank(options.label)) return std::unexpected(creation_failed("Window label cannot be empty"));
  // The negated comparison also refuses NaN, which a test for <= 0 would let through.
  if (!(options.width > 0) || !(options.height > 0))
    return std::unexpected(creation_failed("Window dimensions must be positive"));
  // Only our own front end loads: a scheme or a host ("//host", "/\host") would leave it.
  const std::string_view url = options.url;
  if (!url.starts_with('/') || url.starts_with("//") || url.starts_with("/\\"))
    return std::unexpected(
        creation_failed(fmt::format("Window URL must be a path of the application's front end: {}", url)));
  return {};
}

// Stored values are physical pixels and the specification takes logical ones, hence the division:
// a stored width of 1600 at scale 2 becomes 800. Parts the store does not have keep what the
// caller put in the specification.
void seed(const desktop::window_geometry::RestoredGeometry& restored, shell::WindowSpec& spec) {
  const double scale = restored.scale_factor;
  if (restored.size) {
    spec.width = restored.size->first / scale;
    spec.height = restored.size->second / scale;
  }
  if (restored.position)
    spec.position = std::pair{restored.position->first / scale, restored.position->second / scale};
  if (restored.maximized) spec.maximized = true;
}

void apply(const desktop::window_geometry::RestoredGeometry& restored, shell::Shell& shell,
           std::string_view label) {
  // A maximized window keeps what seed gave it; no explicit size or position is set on it.
  if (restored.maximized) return;
  if (restored.size) {
    const shell::PhysicalSize size{static_cast<int>(restored.size->first),
                                   static_cast<int>(restored.size->second)};
    // A failed resize is only logged, and the position below is still tried, so opening never
    // fails because of geometry.
    if (auto failed = shell.set_physical_size(label, size))
      spdlog::warn("Failed to restore size of '{}': {}", label, *failed);
  }
  if (restored.position) {
    const shell::PhysicalPosition at{restored.position->first, restored.position->second};
    if (auto failed = shell.set_physical_position(label, at))
      spdlog::warn("Failed to restore position of '{}': {}", label, *failed);
  }
}

desktop::window_geometry::RestoredGeometry restore(desktop::DesktopState& desktop, const shell::Shell& shell,
                                                   std::string_view label) {
  ShellMonitors monitors(shell);
  return desktop.restore_window_geometry(monitors, label);
}

namespace {

// A window's geometry as the store keeps it; none when its size cannot be told.
std::optional<desktop::window_geometry::WindowGeometry> geometry_of(const shell::WindowState& state) {
  // This test also protects the unsigned casts below from negative values.
  if (state.inner_size.width <= 0 || state.inner_size.height <= 0) return std::nullopt;
  desktop::window_geometry::WindowGeometry geometry;
  geometry.width = static_cast<std::uint32_t>(state.inner_size.width);
  geometry.height = static_cast<std::uint32_t>(state.inner_size.height);
  geometry.x = state.outer_position.x;
  geometry.y = state.outer_position.y;
  geometry.maximized = state.maximized;
  geometry.scale_factor = state.scale_factor;
  return geometry;
}

}  // namespace

// Does nothing for a label without a window. The minimized, fullscreen and maximized flags go to
// the store with the geometry, and the call is made even when the geometry is none.
void capture(desktop::DesktopState& desktop, const shell::Shell& shell, std::string_view label) {
  const auto state = shell.window_state(label);
  if (!state) return;
  desktop.window_geometry().capture({.label = std::string(label),
                                     .minimized = state->minimized,
                                     .fullscreen = state->fullscreen,
                                     .maximized = state->maximized,
                                     .geometry = geometry_of(*state)});
}

// Unlike capture, this hands over the geometry alone and skips the call when the size cannot be
// told.
void adopt(desktop::DesktopState& desktop, shell::Shell& shell, std::string_view label) {
  const auto state = shell.window_state(label);
  if (!state) return;
  if (const auto geometry = geometry_of(*state)) desktop.window_geometry().adopt(label, *geometry);
}

// Must run on the shell's main thread, since it calls the shell directly. It checks the options
// itself because open_tool_window posts them unchecked.
std::expected<OpenToolWindowResult, WindowError> open_on_main_thread(WindowContext& ctx,
                                                                     const ToolWindowOptions& options) {
  if (auto invalid = validate_window_options(options); !invalid) return std::unexpected(invalid.error());
  shell::Shell& shell = ctx.shell;
  // The label identifies the window: if one exists, it is shown and focused, and the title, URL
  // and sizes in the options are ignored.
  if (shell.has_window(options.label)) {
    if (auto shown = show_then_focus(shell, options.label); !shown) return std::unexpected(shown.error());
    return OpenToolWindowResult{.created = false};
  }
  shell::WindowSpec spec;
  spec.label = options.label;
  spec.title = options.title;
  spec.url = options.url;
  spec.width = options.width;
  spec.height = options.height;
  spec.min_width = options.min_width;
  spec.min_height = options.min_height;
  spec.overlay_title_bar = true;
  // Hidden while it is placed and styled. No step below asks for it to be shown, so a caller that
  // gets created = true still has to request that.
  spec.visible = false;
  std::optional<desktop::window_geometry::RestoredGeometry> restored;
  // Without a desktop state nothing is restored, and the window keeps the size the options ask
  // for.
  if (ctx.desktop) {
    restored = restore(*ctx.desktop, shell, options.label);
    seed(*restored, spec);
  }
  if (auto failed = shell.create_window(spec)) return std::unexpected(creation_failed(*failed));
  // The same condition as above, which is what guarantees that restored holds a value. Adopt
  // follows apply so that the store receives the geometry the window really ended up with.
  if (ctx.desktop) {
    apply(*restored, shell, options.label);
    adopt(*ctx.desktop, shell, options.label);
  }
  // The theme falls back to System when there is no desktop state to ask.
  macos_window::apply_theme_mode(
      shell, options.label,
      ctx.desktop ? ctx.desktop->get_theme_mode() : desktop::ThemeMode{desktop::ThemeMode::System});
  macos_window::apply_vibrancy(shell, options.label);
  return OpenToolWindowResult{.created = true};
}

std::expected<OpenToolWindowResult, WindowError> open_tool_window_with_options(
    WindowContext& ctx, const ToolWindowOptions& options) {
  // On the main thread the work has to run directly: posting it and then waiting would block the
  // very thread that must carry it out.
  if (std::this_thread::get_id() == ctx.main_thread) return open_on_main_thread(ctx, options);
  // Bad options are refused here without a trip to the main thread, though open_on_main_thread
  // checks again.
  if (auto invalid = validate_window_options(options); !invalid) return std::unexpected(invalid.error());
  using Result = std::expected<OpenToolWindowResult, WindowError>;
  // Shared because the shell's queue needs copyable work and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = promise->get_future();
  // The context is captured by reference, which holds because this call blocks until the answer is
  // there. The options are copied.
  if (!ctx.shell.post([promise, &ctx, options] { promise->set_value(open_on_main_thread(ctx, options)); }))
    return std::unexpected(creation_failed(std::string(kLoopEnded)));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The loop ended with the request still queued.
    return std::unexpected(creation_failed(std::string(kLoopEnded)));
  }
}

asio::awaitable<std::expected<OpenToolWindowResult, WindowError>> open_tool_window(
    shell::Shell& shell, std::shared_ptr<desktop::DesktopState> desktop, ToolWindowOptions options) {
  using Result = std::expected<OpenToolWindowResult, WindowError>;
  // The closure owns the options and a share of the desktop state, so both last until it runs; the
  // shell is only referenced and must outlive the request.
  return on_main_thread<Result>(
      shell,
      [&shell, desktop = std::move(desktop), options = std::move(options)] {
        // Built inside the closure, so the thread id recorded is that of the main thread.
        WindowContext ctx{shell, desktop, std::this_thread::get_id()};
        return open_on_main_thread(ctx, options);
      },
      std::unexpected(creation_failed(std::string(kLoopEnded))));
}

asio::awaitable<std::expected<void, WindowError>> show_tool_window(shell::Shell& shell, std::string label) {
  using Result = std::expected<void, WindowError>;
  return on_main_thread<Result>(
      shell,
      [&shell, label = std::move(label)]() -> Result {
        // No window with this label is a success without effect, so the caller cannot tell it from
        // a window that was shown.
        if (!shell.has_window(label)) return {};
        return show_then_focus(shell, label);
      },
      std::unexpected(operation_failed(std::string(kLoopEnded))));
}

asio::awaitable<std::expected<bool, WindowError>> focus_tool_window(shell::Shell& shell, std::string label) {
  using Result = std::expected<bool, WindowError>;
  return on_main_thread<Result>(
      shell,
      [&shell, label = std::move(label)]() -> Result {
        // False means there is no such window, while an error means the window exists but the
        // focus request failed.
        if (!shell.has_window(label)) return false;
        if (auto failed = shell.window_operation(label, "set_focus"))
          return std::unexpected(operation_failed(*failed));
        return true;
      },
      std::unexpected(operation_failed(std::string(kLoopEnded))));
}

asio::awaitable<std::expected<void, WindowError>> close_tool_window(shell::Shell& shell, std::string label) {
  using Result = std::expected<void, WindowError>;
  return on_main_thread<Result>(
      shell,
      [&shell, label = std::move(label)]() -> Result {
        // A window that is already gone counts as closed, so closing twice is no error.
        if (!shell.has_window(label)) return {};
        // The close button's request, so the window's closing runs as it does for a click.
        if (auto failed = shell.window_operation(label, "close"))
          return std::unexpected(operation_failed(*failed));
        return {};
      },
      std::unexpected(operation_failed(std::string(kLoopEnded))));
}

}  // namespace corvane::commands::window
