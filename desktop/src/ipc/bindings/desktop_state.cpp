// The desktop's own settings: appearance, the tray icon, the marker shortcut, the reset of every
// setting, the queued deep links and the notification permission.
#include <memory>
#include <string>

#include "base/blocking_pool.h"
#include "commands/appearance.h"
#include "commands/blocking_job.h"
#include "commands/health.h"
#include "desktop/deep_link.h"
#include "desktop/desktop_state.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "platform/notifier.h"
#include "state/app_state.h"

namespace corvane::ipc {

using desktop::DesktopState;

void bind_desktop_state(Dispatcher& d) {
  using namespace commands::appearance;
  d.bind<"get_appearance_settings">([](DesktopState& s) { return get_appearance_settings(s); });
  d.bind<"set_app_language">(
      [](DesktopState& s, std::string language) { return set_app_language(s, language); });
  d.bind<"set_app_theme_mode">([](DesktopState& s, std::string mode) { return set_app_theme_mode(s, mode); });
  d.bind<"set_tray_icon_visible">(set_tray_icon_visible);
  d.bind<"get_marker_shortcut">([](DesktopState& s) { return s.get_marker_shortcut(); });
  d.bind<"set_marker_shortcut">([](DesktopState& s, bool enabled, std::string accelerator) {
    return s.set_marker_shortcut(enabled, accelerator);
  });
  d.bind<"reset_all_settings">([](std::shared_ptr<state::AppState> engine, DesktopState& s) {
    return s.reset_persisted_data([&engine] { return engine->reset_persisted_data(); });
  });
  d.bind<"take_pending_deep_links">([](desktop::deep_link::DeepLinkQueue& queue) {
    return desktop::deep_link::take_pending_deep_links(queue);
  });
}

void bind_notification_permission(Dispatcher& d, std::shared_ptr<platform::Notifier> notifier,
                                  std::function<desktop::Locale()> locale) {
  // The system may take seconds to answer: both run on the blocking pool, whose job holds the
  // notifier, so no coroutine captures anything.
  d.bind<"get_notification_permission">([notifier] {
    return commands::run_job(base::blocking_pool(), [notifier] {
      return std::string(platform::permission_json(notifier->permission()));
    });
  });
  d.bind<"request_notification_permission">([notifier] {
    return commands::run_job(base::blocking_pool(), [notifier] {
      return std::string(platform::permission_json(notifier->request_permission()));
    });
  });
  d.bind<"send_health_test_notification">([notifier, locale](std::shared_ptr<state::AppState> state) {
    return commands::health::send_health_test_notification(std::move(state), notifier,
                                                           locale ? locale() : desktop::Locale());
  });
}

}  // namespace corvane::ipc
