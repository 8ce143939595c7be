#pragma once
// The desktop program with its window: the shell on GTK and WebKitGTK, the IPC dispatcher behind
// it, and the engine booted in the shell's setup step.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.h"

namespace corvane::desktop {

// What the command line asked of this run.
struct LaunchOptions {
  // The deep links the program was started with.
  std::vector<std::string> launch_urls;
  // --port, --print-port and --system-proxy: with any of them the proxy starts once the engine is
  // up, at `port` (the configured one when none), as the headless run starts it.
  std::optional<std::uint16_t> port;
  bool print_port = false;
  bool system_proxy = false;
  bool start_proxy() const { return port.has_value() || print_port || system_proxy; }
};

// Opens the display; false when there is none (the program then runs headless).
bool open_display(int* argc, char*** argv);

// Runs until the program quits; returns its exit status.
int run_desktop(const context::AppContext& app_context, const LaunchOptions& options = {});

// What the window module's entry returns when the display cannot be opened.
inline constexpr int kNoDisplay = -1;

}  // namespace corvane::desktop

// The window module's entry, looked up by this name once the program has loaded the module: opens
// the display and runs the program with its window, or returns kNoDisplay.
extern "C" int corvane_window_main(int* argc, char*** argv, const corvane::context::AppContext* app_context,
                                   const corvane::desktop::LaunchOptions* options);
