#pragma once
// The desktop shell as the program uses it, whatever toolkit is under it: windows by label, the
// menus and the tray as plain data, events to every page, work posted to the main thread, the
// IPC door and the exit. Three forms: GTK with WebKitGTK (shell/gtk), headless (no display or
// --headless) and the recording fake of the tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // Tool windows are built hidden and shown on request; a restored window starts at its place
  // (logical units) and maximized when it was closed so.
  bool visible = true;
  std::optional<std::pair<double, double>> position{};
  bool maximized = false;
};

// A native menu as data: the shell builds the toolkit's menu from it on the main thread.
struct MenuItem {
  std::string id;
  std::string text;
  std::string accelerator;
  bool enabled = true;
  std::optional<bool> checked;
  std::vector<MenuItem> children;  // a submenu when not empty
  bool submenu = false;            // a submenu even when empty, so it can be filled in place
  bool separator = false;
  // A platform item the shell carries out itself ("undo", "copy", "quit", ...); empty for ours.
  std::string role;
};

struct TrayMenu {
  std::string tooltip;
  std::vector<MenuItem> items;
  bool visible = true;
  // The icon's identifier ("main-tray") and image: 4 bytes a pixel, row by row.
  std::string id;
  std::vector<uint8_t> icon_rgba;
  uint32_t icon_width = 0, icon_height = 0;
};

// A file picker: "open" (one or more files, or a folder) or "save" (a new or existing file).
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" takes every file
};

struct FileDialogSpec {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title{};
  std::string default_path{};  // a folder to start in, or a file to preselect or name
  std::vector<FileDialogFilter> filters{};
};

// Positions and sizes in physical pixels, as the screen counts them.
struct PhysicalPosition {
  int x = 0, y = 0;
};
struct PhysicalSize {
  int width = 0, height = 0;
};

struct MonitorInfo {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1;
  bool primary = false;
};

// What the window queries read, all at once.
struct WindowState {
  std::string title;
  PhysicalPosition inner_position, outer_position;
  PhysicalSize inner_size, outer_size;
  double scale_factor = 1;
  bool maximized = false, minimized = false, fullscreen = false, focused = false;
  bool decorated = true, resizable = true, visible = true, enabled = true;
  bool closable = true, maximizable = true, minimizable = true, always_on_top = false;
  std::optional<std::string> theme;    // "light" or "dark" when the desktop says
  std::optional<std::string> monitor;  // the name of the monitor it is on
};

// Run events the exit handler sees.
enum class RunEvent { ExitRequested, Exit };

// A colour with each component from 0 to 1, painted as sRGB.
struct RgbaColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const RgbaColor&) const = default;
};

// What the window-event listener hears of a window.
// What happened to a window: it was destroyed, or it moved, was resized, or was maximized,
// minimized or restored (the geometry store reads the window's state then).
enum class WindowEvent { Destroyed, Changed };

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
  // "internal_toggle_maximize", "start_dragging"), or one the program asks for ("show",
  // "unminimize", "set_focus"); an error text when it failed.
  virtual std::optional<std::string> window_operation(std::string_view label, std::string_view op) = 0;

  // The window's geometry and flags; none when there is no such window.
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
  // The monitors, the primary one marked; empty without a display.
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // Where the pointer is on the screen; none without a display.
  virtual std::optional<PhysicalPosition> cursor_position() const = 0;

  // The clipboard's text (none when it holds none) and its replacement.
  virtual std::optional<std::string> read_clipboard_text() = 0;
  virtual void write_clipboard_text(std::string text) = 0;

  // A modal message box over the window: "message" (OK), "ask" (Yes/No) or "confirm" (OK/Cancel);
  // true for OK or Yes.
  virtual bool message_dialog(std::string_view label, std::string_view kind, std::string_view title,
                              std::string_view message) = 0;

  // A modal question over the window with two buttons of the given texts; true for `accept`.
  virtual bool choice_dialog(std::string_view label, std::string_view title, std::string_view message,
                             std::string_view accept, std::string_view decline) {
    (void)accept;
    (void)decline;
    return message_dialog(label, "ask", title, message);
  }

  // A modal file picker over the window; the chosen paths, empty when it was cancelled.
  virtual std::vector<std::string> file_dialog(std::string_view label, const FileDialogSpec& spec) = 0;

  virtual std::optional<std::string> set_app_menu(std::vector<MenuItem> menu) = 0;
  // Replaces the entries of the installed application menu's submenu `id` in place, leaving the
  // rest of the menu as it is; an error text when no menu is installed or it has no such submenu.
  // Main thread only.
  virtual std::optional<std::string> set_app_submenu(std::string_view id, std::vector<MenuItem> items) = 0;
  virtual std::optional<std::string> set_tray(TrayMenu tray) = 0;
  // Where clicks on our own menu items go, by item id: one call per click, on the main thread.
  using MenuHandler = std::function<void(std::string_view id)>;
  virtual void set_menu_handler(MenuHandler handler) { (void)handler; }

  // Delivers a global event to every page: the payload is JSON text and reaches the page as that
  // value. From any thread. An error text when the name is not one a page can listen to.
  virtual std::optional<std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // The same, to the page of the window `label` alone (none there: nobody hears it).
  virtual std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload_json) = 0;

  // Runs `work` on the main thread, in the order posted; false when the loop has ended.
  virtual bool post(std::function<void()> work) = 0;

  // Ends the event loop: the run events ExitRequested then Exit reach the exit handler.
  virtual void exit(int code) = 0;

  // Ends the event loop as `exit(0)` does and asks for the program to be started again once the
  // exit has run (see `restart_process`).
  virtual void restart() = 0;
  virtual bool restart_requested() const = 0;

  // Where the program's own commands go; a call it does not take is answered "Command {} not
  // found" by the shell.
  using InvokeHandler = std::function<bool(ipc::Call&)>;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;

  // Window chrome and titles. True on the thread that runs the event loop, where window work may
  // run at once instead of being posted.
  virtual bool on_main_thread() const = 0;
  // The window's light or dark look: "light", "dark" or "system" (as the desktop chooses).
  virtual void set_window_theme(std::string_view label, std::string_view theme) = 0;
  // What the page's web view paints behind its content; an error text when there is no such window.
  virtual std::optional<std::string> set_page_background(std::string_view label, const RgbaColor& color) = 0;
  // An error text when there is no such window.
  virtual std::optional<std::string> set_window_title(std::string_view label, std::string_view title) = 0;
  // The height of the title bar the page draws at the top of a window built with an overlay title
  // bar: the window buttons floating over the page are centred in it. An error text when there is
  // no such window. Main thread only.
  virtual std::optional<std::string> set_title_bar_height(std::string_view label, double height) {
    (void)label;
    (void)height;
    return std::nullopt;
  }
  // Where window events go, on the main thread; one listener.
  using WindowEventHandler = std::function<void(std::string_view label, WindowEvent event)>;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  // A restored window's exact inner size and outer position in physical pixels, once it exists;
  // an error text when it failed. Main thread only.
  virtual std::optional<std::string> set_physical_size(std::string_view label, PhysicalSize size) = 0;
  virtual std::optional<std::string> set_physical_position(std::string_view label, PhysicalPosition at) = 0;

  // The tray icon, by identifier. `set_tray` creates it (an error text when one with its id
  // exists or the toolkit refuses); afterwards it is shown, hidden and given new menus in place,
  // never created again. Main thread only, but for the item changes: those come from any thread,
  // are carried out on the main thread in the order asked, and find their item by id in the menu
  // installed then.
  virtual bool has_tray(std::string_view id) const {
    (void)id;
    return false;
  }
  virtual std::optional<std::string> set_tray_visible(std::string_view id, bool visible) {
    (void)visible;
    return "no tray icon `" + std::string(id) + "`";
  }
  virtual std::optional<std::string> set_tray_menu(std::string_view id, std::vector<MenuItem> items) {
    (void)items;
    return "no tray icon `" + std::string(id) + "`";
  }
  virtual void set_tray_item_text(std::string_view item_id, std::string text) {
    (void)item_id;
    (void)text;
  }
  virtual void set_tray_item_checked(std::string_view item_id, bool checked) {
    (void)item_id;
    (void)checked;
  }
};

// Whether an event name is one a page may listen to: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// Starts this program again in place of this process, with the arguments it was started with:
// called once the exit sequence has run. Returns only on failure, with the reason.
std::string restart_process();

// The shell's own answer for a name no handler took.
std::string command_not_found(std::string_view name);

}  // namespace corvane::shell
