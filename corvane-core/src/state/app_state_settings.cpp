// The state's settings files (proxy, MCP, proxy state, saved filters), the system-proxy record,
// the rule-file saves and the capture sessions, each forwarded to the part that owns it.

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
#include "state/mcp.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/saved_filters.h"
#include "storage/persistence/load.h"

namespace corvane::state {

namespace persistence = storage::persistence;

// --- proxy settings ---

std::vector<std::string> AppState::get_tls_passthrough_hosts() const {
  return f_->tls_passthrough_hosts.get_tls_passthrough_hosts();
}

std::expected<std::vector<std::string>, error::ProxyError> AppState::set_tls_passthrough_hosts(
    const std::vector<std::string>& texts) {
  return f_->tls_passthrough_hosts.set_tls_passthrough_hosts(texts);
}

void AppState::save_proxy_settings_to_file() const {
  f_->save_proxy_settings();
}

void AppState::load_proxy_settings_from_file() {
  auto config = persistence::load_json_sync(f_->data_dir / kProxySettingsFile, read_proxy_settings);
  if (!config) return;
  f_->listen.set_allow_lan(config->allow_lan);
  f_->tls_passthrough_hosts.load(config->tls_passthrough_hosts);
  uint16_t port = config->port;
  if (port < 1024) {
    spdlog::warn("Persisted proxy port {} is invalid, falling back to default", port);
    port = kDefaultProxyPort;
  }
  f_->listen.set_port(port);
  spdlog::info("Loaded proxy settings from config (allow_lan: {}, port: {}, tls_passthrough_hosts: {})",
               config->allow_lan, port, f_->tls_passthrough_hosts.get_tls_passthrough_hosts().size());
}

// --- MCP settings ---

bool AppState::mcp_enabled() const {
  return f_->mcp.mcp_enabled();
}
bool AppState::mcp_hide_sensitive_data() const {
  return f_->mcp.mcp_hide_sensitive_data();
}
void AppState::set_mcp_server_enabled(bool enabled) {
  f_->mcp.set_mcp_server_enabled(enabled);
}
void AppState::set_mcp_hide_sensitive_data(bool hide) {
  f_->mcp.set_mcp_hide_sensitive_data(hide);
}
McpPrivacySettings AppState::get_mcp_privacy_settings() const {
  return f_->mcp.get_mcp_privacy_settings();
}
void AppState::save_mcp_settings_to_file() const {
  f_->mcp.save_mcp_settings_to_file();
}

void AppState::load_mcp_settings_from_file() {
  auto config = persistence::load_json_sync(f_->data_dir / kMcpSettingsFile, read_mcp_settings);
  if (!config) return;
  f_->mcp.load(*config);
  spdlog::info("Loaded MCP settings from config (enabled: {}, hide_sensitive_data: {})", config->enabled,
               config->hide_sensitive_data);
}

// --- the system proxy ---

void AppState::save_proxy_state_to_file(const std::filesystem::path& data_dir, bool configured) {
  // The free function logs a failed write at error level; the caller goes on either way.
  (void)state::save_proxy_state_to_file(data_dir, configured);
}

void AppState::mark_proxy_configured() {
  save_proxy_state_to_file(f_->data_dir, true);
  f_->system_proxy_configured.store(true, std::memory_order_release);
}

void AppState::mark_proxy_reset() {
  save_proxy_state_to_file(f_->data_dir, false);
  f_->system_proxy_configured.store(false, std::memory_order_release);
}

bool AppState::proxy_configured() const {
  return f_->system_proxy_configured.load(std::memory_order_acquire);
}

namespace {

bool proxy_state_says_configured(const std::filesystem::path& data_dir) {
  auto stored = persistence::load_json_sync(data_dir / kProxyStateFile, read_proxy_state);
  return stored && stored->configured;
}

}  // namespace

void AppState::reset_system_proxy_if_configured() {
  if (!system_proxy_control()) return;
  if (!proxy_state_says_configured(f_->data_dir)) return;
  if (auto reset = f_->system_proxy->reset(); !reset) {
    // The file still says configured, so a later stop, shutdown or start tries again.
    spdlog::error("Failed to reset system proxy: {}", reset.error());
    return;
  }
  spdlog::info("System proxy reset successfully");
  mark_proxy_reset();
}

void AppState::cleanup_stale_proxy_on_startup() {
  if (!proxy_state_says_configured(f_->data_dir)) return;
  spdlog::info("Detected stale proxy configuration. Resetting...");
  reset_system_proxy_if_configured();
}

// --- saved filters ---

std::vector<SavedFilter> AppState::get_saved_filters() const {
  return f_->saved_filters.get_saved_filters();
}
std::expected<SavedFilter, std::string> AppState::create_saved_filter(std::string_view name,
                                                                      filter::types::QueryRuleGroup query) {
  return f_->saved_filters.create_saved_filter(name, std::move(query));
}
std::expected<SavedFilter, std::string> AppState::update_saved_filter(std::string_view id,
                                                                      std::string_view name,
                                                                      filter::types::QueryRuleGroup query) {
  return f_->saved_filters.update_saved_filter(id, name, std::move(query));
}
std::expected<SavedFilter, std::string> AppState::clone_saved_filter(std::string_view id,
                                                                     std::string_view name) {
  return f_->saved_filters.clone_saved_filter(id, name);
}
std::expected<bool, std::string> AppState::remove_saved_filter(std::string_view id) {
  return f_->saved_filters.remove_saved_filter(id);
}

void AppState::load_saved_filters_from_file() {
  auto stored = persistence::load_json_sync(f_->data_dir / kSavedFiltersFile, read_saved_filters_file);
  if (!stored) return;
  f_->saved_filters.load(accept_stored_saved_filters(std::move(*stored)));
}

// --- capture sessions ---

std::expected<StartedCaptureSession, std::string> AppState::start_capture_session(std::string_view name) {
  return f_->capture_sessions.start_capture_session(name);
}
std::expected<CaptureSession, std::string> AppState::end_capture_session(std::optional<std::string_view> id) {
  return f_->capture_sessions.end_capture_session(id);
}
std::optional<CaptureSession> AppState::capture_session(std::string_view id) const {
  return f_->capture_sessions.capture_session(id);
}
std::optional<std::string> AppState::active_capture_session_id() const {
  return f_->capture_sessions.active_capture_session_id();
}
RequestCaptureAttribution AppState::request_capture_attribution(std::string_view request_id) const {
  return f_->capture_sessions.request_capture_attribution(request_id);
}

CaptureSessionTrafficSummary AppState::summarize_session_requests(
    std::string_view session_id, const std::optional<filter::types::QueryRuleGroup>& filter,
    const filter::evaluator::ShownTexts* shown) const {
  if (!filter || !filter::types::query_has_active_rules(*filter))
    return f_->capture_sessions.summarize_session_requests(session_id);
  // One evaluator for the pass, so each pattern is compiled once.
  filter::evaluator::FilterEvaluator evaluator(f_->clock, shown);
  return f_->capture_sessions.summarize_session_requests(
      session_id, [&](const models::RequestDetails& d) { return evaluator.evaluate_group(d, *filter); },
      query_reads_bodies(*filter));
}

// --- rule files ---

template <class Rule>
void AppState::save_rules_to_file() const {
  f_->saver.save_rules(workspace_dir(), f_->rule_engine->list<Rule>());
}

#define CORVANE_SAVE_RULES_TO_FILE(Rule) template void AppState::save_rules_to_file<Rule>() const;
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_SAVE_RULES_TO_FILE)
#undef CORVANE_SAVE_RULES_TO_FILE

}  // namespace corvane::state
