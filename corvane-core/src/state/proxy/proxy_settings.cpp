// The proxy part's settings files: the proxy settings with the TLS passthrough hosts, and the
// system-proxy record with its clean-up.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "filter/evaluator.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "platform/system_proxy.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/mcp/mcp.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/saved_filters.h"
#include "storage/persistence/load.h"

namespace corvane::state {

namespace persistence = storage::persistence;

namespace {

bool proxy_state_says_configured(const std::filesystem::path& data_dir) {
  auto stored = persistence::load_json_sync(data_dir / kProxyStateFile, read_proxy_state);
  return stored && stored->configured;
}

}  // namespace

// --- proxy settings ---

std::vector<std::string> AppStateProxy::get_tls_passthrough_hosts() const {
  return fields().tls_passthrough_hosts.get_tls_passthrough_hosts();
}

std::expected<std::vector<std::string>, error::ProxyError> AppStateProxy::set_tls_passthrough_hosts(
    const std::vector<std::string>& texts) {
  return fields().tls_passthrough_hosts.set_tls_passthrough_hosts(texts);
}

void AppStateProxy::save_proxy_settings_to_file() const {
  fields().save_proxy_settings();
}

// --- the system proxy ---

void AppStateProxy::save_proxy_state_to_file(const std::filesystem::path& data_dir, bool configured) {
  // The free function logs a failed write at error level; the caller goes on either way.
  (void)state::save_proxy_state_to_file(data_dir, configured);
}

void AppStateProxy::mark_proxy_configured() {
  save_proxy_state_to_file(fields().data_dir, true);
  fields().system_proxy_configured.store(true, std::memory_order_release);
}

void AppStateProxy::mark_proxy_reset() {
  save_proxy_state_to_file(fields().data_dir, false);
  fields().system_proxy_configured.store(false, std::memory_order_release);
}

bool AppStateProxy::proxy_configured() const {
  return fields().system_proxy_configured.load(std::memory_order_acquire);
}

void AppStateProxy::reset_system_proxy_if_configured() {
  if (!system_proxy_control()) return;
  if (!proxy_state_says_configured(fields().data_dir)) return;
  if (auto reset = fields().system_proxy->reset(); !reset) {
    // The file still says configured, so a later stop, shutdown or start tries again.
    spdlog::error("Failed to reset system proxy: {}", reset.error());
    return;
  }
  spdlog::info("System proxy reset successfully");
  mark_proxy_reset();
}

void AppStateProxy::cleanup_stale_proxy_on_startup() {
  if (!proxy_state_says_configured(fields().data_dir)) return;
  spdlog::info("Detected stale proxy configuration. Resetting...");
  reset_system_proxy_if_configured();
}

}  // namespace corvane::state
