#pragma once
// The shell on GTK 3 and WebKitGTK 4.1. Pages reach the program through one script message
// handler with reply, answered on the main thread; our pages are served by the asset scheme and
// get the command client (a user script for their top frames only, carrying this run's invoke
// key). Events reach every page as arguments of a function call, never pasted into script.

#include <memory>
#include <optional>
#include <string>

#include "context/app_context.h"
#include "shell/navigation.h"
#include "shell/shell.h"

using GtkWidget = struct _GtkWidget;
using GtkWindow = struct _GtkWindow;

namespace corvane::shell {

class GtkTray;

class GtkShell : public Shell {
 public:
  // Needs a display; gtk_init must have succeeded (see gtk_display_available).
  GtkShell(const context::AppContext& context, Opener& opener);
  ~GtkShell() override;

  std::optional<std::string> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  void close_window(std::string_view label) override;
  std::optional<std::string> window_operation(std::string_view label, std::string_view op) override;
  std::optional<WindowState> window_state(std::string_view label) const override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<PhysicalPosition> cursor_position() const override;
  std::optional<std::string> read_clipboard_text() override;
  void write_clipboard_text(std::string text) override;
  bool message_dialog(std::string_view label, std::string_view kind, std::string_view title,
                      std::string_view message) override;
  bool choice_dialog(std::string_view label, std::string_view title, std::string_view message,
                     std::string_view accept, std::string_view decline) override;
  std::vector<std::string> file_dialog(std::string_view label, const FileDialogSpec& spec) override;
  std::optional<std::string> set_app_menu(std::vector<MenuItem> menu) override;
  std::optional<std::string> set_app_submenu(std::string_view id, std::vector<MenuItem> items) override;
  std::optional<std::string> set_tray(TrayMenu tray) override;
  void set_menu_handler(MenuHandler handler) override;
  // An error text, too, once the loop has ended: nothing delivers the event then.
  std::optional<std::string> emit(std::string_view event, std::string_view payload_json) override;
  std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                     std::string_view payload_json) override;
  bool post(std::function<void()> work) override;
  void exit(int code) override;
  void restart() override;
  bool restart_requested() const override;
  void set_invoke_handler(InvokeHandler handler) override;

  // The theme is GTK's dark preference, one for all the program's windows.
  bool on_main_thread() const override;
  void set_window_theme(std::string_view label, std::string_view theme) override;
  std::optional<std::string> set_page_background(std::string_view label, const RgbaColor& color) override;
  std::optional<std::string> set_window_title(std::string_view label, std::string_view title) override;
  // An overlay title bar here: client-side decoration with no title bar of the toolkit's own, the
  // page reaching the window's top edge, and the window buttons in a header bar over the page's
  // top corner, on the side the desktop puts them.
  std::optional<std::string> set_title_bar_height(std::string_view label, double height) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  std::optional<std::string> set_physical_size(std::string_view label, PhysicalSize size) override;
  std::optional<std::string> set_physical_position(std::string_view label, PhysicalPosition at) override;

  // Runs the event loop until exit; `on_run_event` sees ExitRequested then Exit. Returns the exit code.
  int run(std::function<void(RunEvent)> on_run_event);

  struct Impl;

  // The tray icon (libayatana-appindicator3).
  bool has_tray(std::string_view id) const override;
  std::optional<std::string> set_tray_visible(std::string_view id, bool visible) override;
  std::optional<std::string> set_tray_menu(std::string_view id, std::vector<MenuItem> items) override;
  void set_tray_item_text(std::string_view item_id, std::string text) override;
  void set_tray_item_checked(std::string_view item_id, bool checked) override;
  // Whether the tray icon is shown to the user: made, visible, and a status-notifier host is on
  // the session to show it. Closing the main window quits when it is not.
  bool tray_reachable() const;

 private:
  std::optional<std::string> emit_to_pages(std::optional<std::string> only, std::string_view event,
                                           std::string_view payload_json);
  std::unique_ptr<Impl> impl_;
  // Gone before impl_, whose item builder its menus use.
  std::unique_ptr<GtkTray> tray_;
};

// The file chooser a picker shows, not yet run: its action, buttons, start folder or name and
// filters as `spec` asks.
GtkWidget* build_file_chooser(GtkWindow* parent, const FileDialogSpec& spec);

// Initialises GTK when a display can be opened.
bool gtk_display_available(int* argc, char*** argv);

}  // namespace corvane::shell
