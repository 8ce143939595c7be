#pragma once
// The engine's events and native-interface requests, carried to the shell: events to every page
// at once, menu refreshes and editor closes posted to the main thread. No state beyond the shell.

#include <functional>
#include <memory>

#include "desktop/i18n.h"
#include "platform/notifier.h"
#include "shell/shell.h"
#include "state/events.h"

namespace corvane::app {

class DesktopEventSink : public state::EventSink {
 public:
  // `refresh_menus` refreshes the application menu's switchers and then the tray menu, on the main thread;
  // `update_tray` brings the tray's proxy item and switch marks up to date, from any thread.
  // Health notifications go to `notifier` in the language `locale` gives at that moment; without a
  // notifier they are refused.
  DesktopEventSink(shell::Shell& shell, std::function<void()> refresh_menus = {},
                   std::function<void()> update_tray = {}, std::shared_ptr<platform::Notifier> notifier = {},
                   std::function<desktop::Locale()> locale = {})
      : shell_(shell),
        refresh_menus_(std::move(refresh_menus)),
        update_tray_(std::move(update_tray)),
        notifier_(std::move(notifier)),
        locale_(std::move(locale)) {}

  std::expected<void, std::string> emit_json(std::string_view event, std::string payload) override;
  void proxy_status_changed() override;
  void menus_changed() override;
  void close_breakpoint_editor(std::string_view hit_id) override;
  std::expected<void, std::string> show_health_notification(const health::HealthEvent& event) override;

 private:
  shell::Shell& shell_;
  std::function<void()> refresh_menus_;
  std::function<void()> update_tray_;
  std::shared_ptr<platform::Notifier> notifier_;
  std::function<desktop::Locale()> locale_;
};

}  // namespace corvane::app
