#pragma once
// The desktop program with its window: the shell on GTK and WebKitGTK, the IPC dispatcher behind
// it, and the engine booted in the shell's setup step.

#include <string>
#include <vector>

#include "context/app_context.h"

namespace corvane::desktop {

// Opens the display; false when there is none (the program then runs headless).
bool open_display(int* argc, char*** argv);

// Runs until the program quits; returns its exit status. `launch_urls` are the deep links the
// program was started with.
int run_desktop(const context::AppContext& app_context, const std::vector<std::string>& launch_urls = {});

// What the window module's entry returns when the display cannot be opened.
inline constexpr int kNoDisplay = -1;

}  // namespace corvane::desktop

// The window module's entry, looked up by this name once the program has loaded the module: opens
// the display and runs the program with its window, or returns kNoDisplay.
extern "C" int corvane_window_main(int* argc, char*** argv, const corvane::context::AppContext* app_context,
                                   const std::vector<std::string>* launch_urls);
