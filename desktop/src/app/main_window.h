#pragma once
// Bringing the main window forward, or building it again after it was closed: from the tray and
// whenever a deep link arrives.

#include <functional>
#include <memory>
#include <string>

#include "desktop/deep_link.h"
#include "desktop/i18n.h"
#include "shell/shell.h"

namespace corvane::desktop {
class DesktopState;
}

namespace corvane::app {

inline constexpr std::string_view kMainWindowLabel = "main";

// What showing the main window reads when it runs, on the main thread.
struct MainWindow {
  shell::Shell& shell;
  // The desktop state once loaded (its locale titles the window, its geometry places it); none:
  // an English title and the default size.
  std::function<std::shared_ptr<desktop::DesktopState>()> desktop;
  std::string product_name;  // as configured; empty for the default
  // Once it answers true, a show scheduled earlier is dropped.
  std::function<bool()> shutting_down;
};

// The main window as the program builds it: the front end's entry page, 1400 x 900 with a minimum
// of 800 x 600, an overlay title bar, the title in `locale`.
shell::WindowSpec main_window_spec(desktop::Locale locale, const std::string& product_name);

// Shows, un-minimizes and focuses "main" (failures ignored); without one, builds it again seeded
// from its remembered geometry, then applies and adopts that geometry and focuses it. Main thread.
void show_main_window(const MainWindow& main);

// Posts show_main_window to the main thread; from any thread.
void show_main_window_soon(const MainWindow& main);

// The deep-link hooks of the running program: a batch with an action brings the main window
// forward and tells every page.
desktop::deep_link::DeepLinkHooks deep_link_hooks(MainWindow main);

}  // namespace corvane::app
