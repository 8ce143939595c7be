// Engine events and native-interface requests, handed to the shell on its main thread.
#include "app/desktop_event_sink.h"

#include "desktop/notifications.h"

#include <spdlog/spdlog.h>

#include <string>

namespace corvane::app {

std::expected<void, std::string> DesktopEventSink::emit_json(std::string_view event, std::string payload) {
  auto sent = shell_.emit(event, payload);
  // The tray's switch marks follow the switches in force, announced by this event whichever
  // door (a page, an agent, the tray itself) changed them.
  if (event == "tools:enabled-updated" && update_tray_) update_tray_();
  if (sent) return std::unexpected(std::move(*sent));
  return {};
}

void DesktopEventSink::proxy_status_changed() {
  if (update_tray_) update_tray_();
}

void DesktopEventSink::menus_changed() {
  if (!shell_.post([refresh = refresh_menus_] {
        if (refresh) refresh();
      }))
    spdlog::error("Failed to schedule the native menu refresh: {}", "the event loop has ended");
}

void DesktopEventSink::close_breakpoint_editor(std::string_view hit_id) {
  const std::string label = "breakpoint-" + std::string(hit_id);
  // Windows are looked up on the main thread only: the engine calls from any thread.
  if (!shell_.post([&shell = shell_, label] {
        if (shell.has_window(label)) shell.close_window(label);
      }))
    spdlog::warn("Failed to close the breakpoint editor for {}: {}", hit_id, "the event loop has ended");
}

std::expected<void, std::string> DesktopEventSink::show_health_notification(
    const health::HealthEvent& event) {
  if (!notifier_) return std::unexpected("Desktop notifications are not available");
  return desktop::notifications::show_health_event(*notifier_, locale_ ? locale_() : desktop::Locale(),
                                                   event);
}

}  // namespace corvane::app
