#pragma once
// The shell of the tests: windows are labels, menus and the tray are kept as given, events and
// posted work are recorded, and a call is delivered as the real shells deliver it.

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "shell/shell.h"

namespace corvane::shell {

class RecordingShell : public Shell {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
    std::string target{};  // the one window it went to; empty: every page
  };

  std::optional<std::string> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  void close_window(std::string_view label) override;
  std::optional<std::string> window_operation(std::string_view label, std::string_view op) override;
  // A window's state is what `set_window_state` gave, else the title and size it was created with.
  std::optional<WindowState> window_state(std::string_view label) const override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<PhysicalPosition> cursor_position() const override;
  std::optional<std::string> read_clipboard_text() override;
  void write_clipboard_text(std::string text) override;
  bool message_dialog(std::string_view label, std::string_view kind, std::string_view title,
                      std::string_view message) override;
  std::vector<std::string> file_dialog(std::string_view label, const FileDialogSpec& spec) override;
  bool choice_dialog(std::string_view label, std::string_view title, std::string_view message,
                     std::string_view accept, std::string_view decline) override;
  std::optional<std::string> set_app_menu(std::vector<MenuItem> menu) override;
  // Replaces the children of the item `id` of the installed menu; every call is counted.
  std::optional<std::string> set_app_submenu(std::string_view id, std::vector<MenuItem> items) override;
  std::size_t app_menus_set() const;
  std::vector<std::string> app_submenus_set() const;
  std::optional<std::string> set_tray(TrayMenu tray) override;
  std::optional<std::string> emit(std::string_view event, std::string_view payload_json) override;
  std::optional<std::string> emit_to(std::string_view label, std::string_view event,
                                     std::string_view payload_json) override;
  bool post(std::function<void()> work) override;
  void exit(int code) override;
  void restart() override;
  bool restart_requested() const override;
  void set_invoke_handler(InvokeHandler handler) override;

  // The main thread is the one that made the shell; a closed window is reported destroyed.
  bool on_main_thread() const override;
  void set_window_theme(std::string_view label, std::string_view theme) override;
  std::optional<std::string> set_page_background(std::string_view label, const RgbaColor& color) override;
  std::optional<std::string> set_window_title(std::string_view label, std::string_view title) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  // The themes set ("label theme") and the page backgrounds painted, in order.
  std::vector<std::string> window_themes() const;
  std::vector<std::pair<std::string, RgbaColor>> page_backgrounds() const;

  // Delivers a call as a page would make it: the handler, then "Command {} not found".
  void deliver(ipc::Call call);
  // Runs the posted work, in order; returns how many ran.
  std::size_t run_posted();

  std::vector<WindowSpec> windows() const;
  std::vector<Emitted> emitted() const;
  std::optional<std::vector<MenuItem>> app_menu() const;
  std::optional<TrayMenu> tray() const;
  std::vector<int> exits() const;
  std::vector<std::string> window_operations() const;  // "label op"
  // What the next dialogs answer (true when none is set), and the dialogs shown ("kind: message").
  void answer_dialogs(bool answer);
  std::vector<std::string> dialogs() const;
  // What the next file picker answers (the ones after it are cancelled), and the pickers shown.
  void answer_file_dialogs(std::vector<std::string> paths);
  std::vector<FileDialogSpec> file_dialogs() const;
  void set_window_state(std::string label, WindowState state);
  void set_monitors(std::vector<MonitorInfo> monitors);
  void set_cursor_position(std::optional<PhysicalPosition> at);

  std::optional<std::string> set_physical_size(std::string_view label, PhysicalSize size) override;
  std::optional<std::string> set_physical_position(std::string_view label, PhysicalPosition at) override;
  // What the next window creations and window operations answer (none: they succeed); "show"
  // makes a hidden window visible, "set_focus" focuses it.
  void fail_window_creation(std::optional<std::string> text);
  void fail_window_operations(std::optional<std::string> text);
  // The physical size and position last set on the window, the kind a restored window gets.
  struct Placement {
    std::optional<PhysicalSize> size;
    std::optional<PhysicalPosition> position;
  };
  Placement placement(std::string_view label) const;
  // Delivers a window event as the toolkit would after a move or resize.
  void fire_window_event(std::string_view label);
  // The tray: `tray()` is the icon as it is now (its menu with the in-place changes made), the
  // menus are every tree it was given, the changes "item_id text T" or "item_id checked true".
  bool has_tray(std::string_view id) const override;
  std::optional<std::string> set_tray_visible(std::string_view id, bool visible) override;
  std::optional<std::string> set_tray_menu(std::string_view id, std::vector<MenuItem> items) override;
  void set_tray_item_text(std::string_view item_id, std::string text) override;
  void set_tray_item_checked(std::string_view item_id, bool checked) override;
  void set_menu_handler(MenuHandler handler) override;
  std::vector<std::vector<MenuItem>> tray_menus() const;
  std::vector<bool> tray_visibility_changes() const;
  std::vector<std::string> tray_item_changes() const;
  // The next tray creations fail with `error` (none: they succeed again).
  void refuse_tray(std::optional<std::string> error);
  // A click on a menu item, as the toolkit delivers it.
  void click(std::string_view id);

 private:
  mutable std::mutex mutex_;
  std::vector<WindowSpec> windows_;
  std::vector<Emitted> emitted_;
  std::vector<std::function<void()>> posted_;
  std::optional<std::vector<MenuItem>> menu_;
  std::size_t menus_set_ = 0;
  std::vector<std::string> submenus_set_;
  std::optional<TrayMenu> tray_;
  std::vector<int> exits_;
  std::vector<std::string> window_ops_;
  std::optional<std::string> clipboard_;
  bool dialog_answer_ = true;
  std::vector<std::string> dialogs_;
  std::vector<std::string> file_dialog_answer_;
  std::vector<FileDialogSpec> file_dialogs_;
  std::map<std::string, WindowState, std::less<>> window_states_;
  std::vector<MonitorInfo> monitors_;
  std::optional<PhysicalPosition> cursor_;
  bool restart_requested_ = false;
  InvokeHandler handler_;

  std::thread::id main_thread_ = std::this_thread::get_id();
  std::vector<std::string> window_themes_;
  std::vector<std::pair<std::string, RgbaColor>> page_backgrounds_;
  WindowEventHandler window_event_handler_;
  std::optional<std::string> creation_failure_;
  std::optional<std::string> operation_failure_;
  std::map<std::string, Placement, std::less<>> placements_;
  std::set<std::string, std::less<>> focused_;

  std::vector<std::vector<MenuItem>> tray_menus_;
  std::vector<bool> tray_visibility_;
  std::vector<std::string> tray_changes_;
  std::optional<std::string> tray_refusal_;
  MenuHandler menu_handler_;
};

}  // namespace corvane::shell
