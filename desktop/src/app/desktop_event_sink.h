#pragma once
// The engine's events and native-interface requests, carried to the shell: events to every page
// at once, menu rebuilds and editor closes posted to the main thread. No state beyond the shell.

#include <functional>

#include "shell/shell.h"
#include "state/events.h"

namespace corvane::app {

class DesktopEventSink : public state::EventSink {
 public:
  // `refresh_menus` rebuilds the application menu and then the tray menu, on the main thread;
  // `update_tray` brings the tray's proxy item and switch marks up to date, from any thread.
  DesktopEventSink(shell::Shell& shell, std::function<void()> refresh_menus = {},
                   std::function<void()> update_tray = {})
      : shell_(shell), refresh_menus_(std::move(refresh_menus)), update_tray_(std::move(update_tray)) {}

  std::expected<void, std::string> emit_json(std::string_view event, std::string payload) override;
  void proxy_status_changed() override;
  void menus_changed() override;
  void close_breakpoint_editor(std::string_view hit_id) override;
  std::expected<void, std::string> show_health_notification(const health::HealthEvent& event) override;

 private:
  shell::Shell& shell_;
  std::function<void()> refresh_menus_;
  std::function<void()> update_tray_;
};

}  // namespace corvane::app
