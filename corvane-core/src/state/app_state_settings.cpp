// The loads at start of the state's settings files: proxy settings, MCP settings, saved filters.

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

// When the load yields nothing, the fields keep the values they were built with and no error
// reaches the caller.
void AppState::load_proxy_settings_from_file() {
  auto config = persistence::load_json_sync(f_->data_dir / kProxySettingsFile, read_proxy_settings);
  if (!config) return;
  f_->listen.set_allow_lan(config->allow_lan);
  f_->tls_passthrough_hosts.load(config->tls_passthrough_hosts);
  uint16_t port = config->port;
  // The accepted range is 1024 to 65535, the upper end being set by the 16-bit type: 80 and 0 fall
  // back to the default, 1024 stays. Only the copy changes; the settings file is not rewritten
  // here.
  if (port < 1024) {
    spdlog::warn("Persisted proxy port {} is invalid, falling back to default", port);
    port = kDefaultProxyPort;
  }
  f_->listen.set_port(port);
  // Logs the port after the fallback and the number of hosts the list holds after loading, not the
  // file's raw values.
  spdlog::info("Loaded proxy settings from config (allow_lan: {}, port: {}, tls_passthrough_hosts: {})",
               config->allow_lan, port, f_->tls_passthrough_hosts.get_tls_passthrough_hosts().size());
}

void AppState::load_mcp_settings_from_file() {
  auto config = persistence::load_json_sync(f_->data_dir / kMcpSettingsFile, read_mcp_settings);
  if (!config) return;
  f_->mcp.load(*config);
  spdlog::info("Loaded MCP settings from config (enabled: {}, hide_sensitive_data: {})", config->enabled,
               config->hide_sensitive_data);
}

void AppState::load_saved_filters_from_file() {
  auto stored = persistence::load_json_sync(f_->data_dir / kSavedFiltersFile, read_saved_filters_file);
  if (!stored) return;
  // The stored records pass through accept_stored_saved_filters first, so the field takes only
  // what that returns.
  f_->saved_filters.load(accept_stored_saved_filters(std::move(*stored)));
}

}  // namespace corvane::state
