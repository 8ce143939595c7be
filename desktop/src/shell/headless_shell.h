/*
 * Answers shell calls as a machine without a screen would: queries come back empty, most calls on
 * a window return an error text, and pure display settings are swallowed. What stays real is the
 * event name check, posted work and the exit. Work goes through `strand_` to the given executor
 * until `exited_` is set, after which `post` refuses it; the first exit request also hands its
 * code to `on_exit_`.
 */
#pragma once
// The shell without a display: no window opens, events have no page to reach and are dropped,
// and main-thread work runs in order on the executor it is given.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

#include "shell/shell.h"

namespace corvane::shell {

class HeadlessShell : public Shell {
 public:
  // `on_exit` is called once with the code of the first exit request.
  HeadlessShell(boost::asio::any_io_executor executor, std::function<void(int)> on_exit)
      : strand_(boost::asio::make_strand(std::move(executor))), on_exit_(std::move(on_exit)) {}

  std::optional<std::string> create_window(const WindowSpec& spec) override {
    return "no display to open the window `" + spec.label + "` on";
  }
  bool has_window(std::string_view) const override { return false; }
  std::vector<std::string> window_labels() const override { return {}; }
  void close_window(std::string_view) override {}
  std::optional<std::string> window_operation(std::string_view label, std::string_view) override {
    return "no window `" + std::string(label) + "`";
  }
  std::optional<WindowState> window_state(std::string_view) const override { return std::nullopt; }
  std::vector<MonitorInfo> monitors() const override { return {}; }
  std::optional<PhysicalPosition> cursor_position() const override { return std::nullopt; }
  std::optional<std::string> read_clipboard_text() override { return std::nullopt; }
  // The text is dropped, so a read after a write still finds no text.
  void write_clipboard_text(std::string) override {}
  // Nobody can confirm, so the answer is no.
  bool message_dialog(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return false;
  }
  // Nobody to choose: as a cancelled picker.
  std::vector<std::string> file_dialog(std::string_view, const FileDialogSpec&) override { return {}; }
  // Taken as a success and dropped, so no menu is ever held; that is why `set_app_submenu` below
  // has nothing to change and returns an error.
  std::optional<std::string> set_app_menu(std::vector<MenuItem>) override { return std::nullopt; }
  std::optional<std::string> set_app_submenu(std::string_view id, std::vector<MenuItem>) override {
    return "no application menu with the submenu `" + std::string(id) + "`";
  }
  std::optional<std::string> set_tray(TrayMenu) override { return "no display for a tray"; }
  std::optional<std::string> emit(std::string_view event, std::string_view) override;
  std::optional<std::string> emit_to(std::string_view, std::string_view event,
                                     std::string_view payload) override {
    // With no windows the target label makes no difference; the event name is still checked.
    return emit(event, payload);
  }
  bool post(std::function<void()> work) override;
  void exit(int code) override;
  void restart() override;
  bool restart_requested() const override { return restart_requested_; }
  void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }

  // The main thread here is the strand, not a fixed thread: this is true only while work posted to
  // `strand_` runs on the calling thread.
  bool on_main_thread() const override { return strand_.running_in_this_thread(); }
  void set_window_theme(std::string_view, std::string_view) override {}
  std::optional<std::string> set_page_background(std::string_view label, const RgbaColor&) override {
    return "no window `" + std::string(label) + "`";
  }
  std::optional<std::string> set_window_title(std::string_view label, std::string_view) override {
    return "no window `" + std::string(label) + "`";
  }
  // No window ever opens, so none is destroyed.
  void set_window_event_handler(WindowEventHandler) override {}
  std::optional<std::string> set_physical_size(std::string_view label, PhysicalSize) override {
    return "no window `" + std::string(label) + "`";
  }
  std::optional<std::string> set_physical_position(std::string_view label, PhysicalPosition) override {
    return "no window `" + std::string(label) + "`";
  }

 private:
  // Keeps posted work in order and without overlap even when the executor runs on several threads.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::function<void(int)> on_exit_;
  // Atomic, since `post` and `exit` may be called from different threads.
  std::atomic<bool> exited_{false};
  std::atomic<bool> restart_requested_{false};
  InvokeHandler handler_;
};

}  // namespace corvane::shell
