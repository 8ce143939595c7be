// The window commands: open a tool window, and show, focus and close windows by label.
#include <memory>
#include <string>

#include "commands/window.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"

namespace corvane::ipc {

void bind_windows(Dispatcher& d) {
  using namespace commands::window;
  d.bind<"open_tool_window">(
      [](shell::Shell& shell, std::shared_ptr<desktop::DesktopState> desktop, ToolWindowOptions options) {
        return open_tool_window(shell, std::move(desktop), std::move(options));
      });
  d.bind<"show_tool_window">(
      [](shell::Shell& shell, std::string label) { return show_tool_window(shell, std::move(label)); });
  d.bind<"focus_tool_window">(
      [](shell::Shell& shell, std::string label) { return focus_tool_window(shell, std::move(label)); });
  d.bind<"close_tool_window">(
      [](shell::Shell& shell, std::string label) { return close_tool_window(shell, std::move(label)); });
}

}  // namespace corvane::ipc
