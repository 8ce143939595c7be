#pragma once
// The desktop program with its window: the shell on GTK and WebKitGTK, the IPC dispatcher behind
// it, and the engine booted in the shell's setup step.

#include "context/app_context.h"

namespace corvane::desktop {

// Opens the display; false when there is none (the program then runs headless).
bool open_display(int* argc, char*** argv);

// Runs until the program quits; returns its exit status.
int run_desktop(const context::AppContext& app_context);

}  // namespace corvane::desktop
