// Every area's command bodies bound into the dispatcher, in one call.
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"

namespace corvane::ipc {

void bind_all(Dispatcher& d) {
  bind_inlined(d);
  bind_debug_hooks(d);
  bind_sessions(d);
  bind_repeat(d);
  bind_json_tools(d);
  bind_proxy(d);
  bind_certificates(d);
  bind_traffic(d);
  bind_rules(d);
  bind_workspaces(d);
  bind_scenarios(d);
  bind_mcp_server(d);
  bind_health(d);
  bind_updater(d);
  bind_desktop_state(d);
  bind_window_chrome(d);
  bind_windows(d);
}

}  // namespace corvane::ipc
