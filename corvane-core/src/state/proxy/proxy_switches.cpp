// The proxy part's serialising locks and the system-proxy switch.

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

boost::asio::awaitable<network::SemaphorePermit> AppStateProxy::hold_certificate_operation() const {
  return fields().certificate_operation_lock->acquire();
}
boost::asio::awaitable<network::SemaphorePermit> AppStateProxy::hold_proxy_start_stop() const {
  return fields().proxy_start_stop_lock->acquire();
}
bool AppStateProxy::system_proxy_control() const {
  return fields().system_proxy_control.load(std::memory_order_acquire);
}
void AppStateProxy::set_system_proxy_control(bool on) {
  fields().system_proxy_control.store(on, std::memory_order_release);
}

}  // namespace corvane::state
