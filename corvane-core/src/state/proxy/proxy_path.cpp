// The proxy path's reads of the tool switches.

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

// --- tool switches ---

bool AppStateProxyPath::map_local_enabled() const {
  return fields().map_local_enabled.load(std::memory_order_acquire);
}
bool AppStateProxyPath::breakpoints_enabled() const {
  return fields().breakpoints_enabled.load(std::memory_order_acquire);
}
bool AppStateProxyPath::block_list_enabled() const {
  return fields().block_list_enabled.load(std::memory_order_acquire);
}
bool AppStateProxyPath::network_conditioning_enabled() const {
  return fields().network_conditioning_enabled.load(std::memory_order_acquire);
}
bool AppStateProxyPath::scripting_enabled() const {
  return fields().scripting_enabled.load(std::memory_order_acquire);
}
models::ScenarioToolStates AppStateProxyPath::tool_states() const {
  std::shared_lock lock(fields().tool_states_mu);
  return {{map_local_enabled(), breakpoints_enabled(), block_list_enabled(), network_conditioning_enabled(),
           scripting_enabled()}};
}

}  // namespace corvane::state
