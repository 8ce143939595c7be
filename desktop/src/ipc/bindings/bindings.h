#pragma once
// One registration function per area; bind_all calls each in turn. A new area adds its function
// here and its call in all.cpp, one line each.

#include <functional>
#include <memory>

#include "desktop/i18n.h"

namespace corvane::app {
struct BridgeInstall;
}
namespace corvane::platform {
class Notifier;
}

namespace corvane::ipc {

class Dispatcher;

void bind_inlined(Dispatcher& d);
void bind_debug_hooks(Dispatcher& d);
void bind_sessions(Dispatcher& d);
void bind_repeat(Dispatcher& d);
void bind_json_tools(Dispatcher& d);
void bind_proxy(Dispatcher& d);
void bind_certificates(Dispatcher& d);
void bind_traffic(Dispatcher& d);
void bind_rules(Dispatcher& d);
void bind_workspaces(Dispatcher& d);
void bind_scenarios(Dispatcher& d);
void bind_mcp_server(Dispatcher& d);
void bind_health(Dispatcher& d);
// The updater and the bridge-command install; tests pass the bridge install of their own.
void bind_updater(Dispatcher& d);
void bind_updater(Dispatcher& d, app::BridgeInstall bridge);
void bind_desktop_state(Dispatcher& d);
void bind_window_chrome(Dispatcher& d);
void bind_windows(Dispatcher& d);

// The notification-permission commands and the test notification use the program's notifier, which
// only the program (or a test) has; until it binds them they answer as not available. `locale` gives
// the language of the moment, read when a notification is composed.
void bind_notification_permission(Dispatcher& d, std::shared_ptr<platform::Notifier> notifier,
                                  std::function<desktop::Locale()> locale);

}  // namespace corvane::ipc
