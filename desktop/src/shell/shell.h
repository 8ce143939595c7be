#pragma once
// The desktop shell as the program uses it, whatever toolkit is under it: windows by label, the
// menus and the tray as plain data, events to every page, work posted to the main thread, the
// IPC door and the exit. Three forms: GTK with WebKitGTK (shell/gtk), headless (no display or
// --headless) and the recording fake of the tests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/call.h"

namespace corvane::shell {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url = "/";  // a path and query of our asset scheme
  double width = 1400, height = 900;
  double min_width = 800, min_height = 600;
  bool overlay_title_bar = false;
};

// A native menu as data: the shell builds the toolkit's menu from it on the main thread.
struct MenuItem {
  std::string id;
  std::string text;
  std::string accelerator;
  bool enabled = true;
  std::optional<bool> checked;
  std::vector<MenuItem> children;  // a submenu when not empty
  bool separator = false;
};

struct TrayMenu {
  std::string tooltip;
  std::vector<MenuItem> items;
  bool visible = true;
};

// Run events the exit handler sees.
enum class RunEvent { ExitRequested, Exit };

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates the window; an error text when the toolkit refuses or the label is taken.
  virtual std::optional<std::string> create_window(const WindowSpec& spec) = 0;
  // Window lookups and changes: main thread only.
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Asks the window to close, as its close button does.
  virtual void close_window(std::string_view label) = 0;

  // A granted window operation of the page's own window ("minimize", "close", "toggle_maximize",
  // "internal_toggle_maximize", "start_dragging"); an error text when it failed.
  virtual std::optional<std::string> window_operation(std::string_view label, std::string_view op) = 0;

  // The clipboard's text (none when it holds none) and its replacement.
  virtual std::optional<std::string> read_clipboard_text() = 0;
  virtual void write_clipboard_text(std::string text) = 0;

  // A modal message box over the window: "message" (OK), "ask" (Yes/No) or "confirm" (OK/Cancel);
  // true for OK or Yes.
  virtual bool message_dialog(std::string_view label, std::string_view kind, std::string_view title,
                              std::string_view message) = 0;

  virtual std::optional<std::string> set_app_menu(std::vector<MenuItem> menu) = 0;
  virtual std::optional<std::string> set_tray(TrayMenu tray) = 0;

  // Delivers a global event to every page: the payload is JSON text and reaches the page as that
  // value. From any thread. An error text when the name is not one a page can listen to.
  virtual std::optional<std::string> emit(std::string_view event, std::string_view payload_json) = 0;

  // Runs `work` on the main thread, in the order posted; false when the loop has ended.
  virtual bool post(std::function<void()> work) = 0;

  // Ends the event loop: the run events ExitRequested then Exit reach the exit handler.
  virtual void exit(int code) = 0;

  // Where the program's own commands go; a call it does not take is answered "Command {} not
  // found" by the shell.
  using InvokeHandler = std::function<bool(ipc::Call&)>;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
};

// Whether an event name is one a page may listen to: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The shell's own answer for a name no handler took.
std::string command_not_found(std::string_view name);

}  // namespace corvane::shell
