#pragma once
// The desktop side's own state beside the engine's AppState. It starts as a default record: the
// appearance, geometry, shortcut and updater parts arrive with the commands that use them, and
// each adds its field here. The exit hooks are what the program runs for it when it quits.

#include <functional>

namespace corvane::desktop {

struct DesktopState {
  // Run on the main thread at exit, in this order after the engine shutdown: the geometry flush
  // before the engine's final flush, the armed update installer last. Empty until their parts land.
  std::function<void()> flush_window_geometry;
  std::function<void()> run_exit_installer;
};

}  // namespace corvane::desktop
