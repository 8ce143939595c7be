#pragma once
// One registration function per area; bind_all calls each in turn. A new area adds its function
// here and its call in all.cpp, one line each.

namespace corvane::app {
struct BridgeInstall;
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
// The updater and the bridge-command install; tests pass the bridge install of their own.
void bind_updater(Dispatcher& d);
void bind_updater(Dispatcher& d, app::BridgeInstall bridge);

}  // namespace corvane::ipc
