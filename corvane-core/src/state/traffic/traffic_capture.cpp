// The traffic part's capture: remote devices, the exchanges recorded as they pass, the client
// catalog and the breakpoints' resolution.

#include "state/app_state.h"
#include "state/network.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/saved_filters.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "base/limits.h"
#include "base/runtime.h"
#include "base/timestamp.h"
#include "base/url.h"
#include "certs/trust.h"
#include "platform/command_runner.h"
#include "rules/engine.h"
#include "state/app_state_fields.h"
#include "state/app_state_options.h"
#include "state/hosts/ssl_hosts_file.h"
#include "state/network_dialer.h"
#include "state/sessions/sessions.h"
#include "telemetry/analytics_identity.h"
#include "telemetry/feature_flags.h"
#include "telemetry/http_clients.h"

namespace corvane::state {

// --- remote devices ---

bool AppStateTraffic::track_remote_device(std::string_view ip) {
  // This layer adds no check or lock of its own: the address goes on as given, and the bool is the
  // device list's own answer.
  return fields().remote_devices.track_remote_device(ip);
}
std::optional<std::string> AppStateTraffic::remote_device_name(std::string_view ip) const {
  return fields().remote_devices.remote_device_name(ip);
}
std::vector<models::RemoteDevice> AppStateTraffic::get_remote_devices() const {
  // The list comes back by value, so a caller may keep walking its copy after clear_remote_devices
  // has run.
  return fields().remote_devices.get_remote_devices();
}
void AppStateTraffic::clear_remote_devices() {
  fields().remote_devices.clear_remote_devices();
}

// --- client catalog ---

void AppStateTraffic::observe_remote_client(std::string_view ip, std::string_view display_name) {
  fields().client_catalog.observe_remote_client(ip, display_name);
}
void AppStateTraffic::upsert_observed_client(ClientCatalogKind kind, std::string_view value,
                                             std::string_view display_name, std::optional<std::string> icon,
                                             models::ClientRuntime runtime) {
  // The icon arrives by value and is moved on, so its text is handed over rather than copied here;
  // it must not be read after this line. The two views are only borrowed and need to stay valid
  // until the call returns.
  fields().client_catalog.upsert_observed_client(kind, value, display_name, std::move(icon), runtime);
}

void AppStateTraffic::flush_client_catalog() {
  fields().client_catalog.flush_client_catalog();
}

// --- breakpoints (the wait itself is in app_state_breakpoints.cpp) ---

bool AppStateTraffic::resolve_breakpoint(BreakpointAction action) {
  // The action is owned here and given away whole, hit id and all, so anything needed from it, for
  // a log line say, has to be read before the move.
  return fields().breakpoints.resolve_breakpoint(std::move(action));
}
bool AppStateTraffic::cancel_breakpoint(std::string_view hit_id) {
  return fields().breakpoints.cancel_breakpoint(hit_id);
}
// Differs from resolve_breakpoint in what the caller learns: the resolution itself or an error
// text, where the other gives a bare bool. The edit is passed by reference and stays the caller's.
std::expected<BreakpointResolution, std::string> AppStateTraffic::resolve_pending_breakpoint(
    std::string_view hit_id, const BreakpointEdit& edit) {
  return fields().breakpoints.resolve_pending_breakpoint(hit_id, edit);
}
std::expected<BreakpointResolution, std::string> AppStateTraffic::cancel_pending_breakpoint(
    std::string_view hit_id) {
  // The error text passes through unchanged, so a caller sees the same wording whichever way it
  // reaches the breakpoints.
  return fields().breakpoints.cancel_pending_breakpoint(hit_id);
}

}  // namespace corvane::state
