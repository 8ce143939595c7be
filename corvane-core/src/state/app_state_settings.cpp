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
#include "state/mcp/mcp.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/saved_filters.h"
#include "storage/persistence/load.h"

namespace corvane::state {

namespace persistence = storage::persistence;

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

bool AppStateMcp::mcp_enabled() const {
  return fields().mcp.mcp_enabled();
}
bool AppStateMcp::mcp_hide_sensitive_data() const {
  return fields().mcp.mcp_hide_sensitive_data();
}
void AppStateMcp::set_mcp_server_enabled(bool enabled) {
  fields().mcp.set_mcp_server_enabled(enabled);
}
void AppStateMcp::set_mcp_hide_sensitive_data(bool hide) {
  fields().mcp.set_mcp_hide_sensitive_data(hide);
}
McpPrivacySettings AppStateMcp::get_mcp_privacy_settings() const {
  return fields().mcp.get_mcp_privacy_settings();
}
void AppStateMcp::save_mcp_settings_to_file() const {
  fields().mcp.save_mcp_settings_to_file();
}

void AppState::load_mcp_settings_from_file() {
  auto config = persistence::load_json_sync(f_->data_dir / kMcpSettingsFile, read_mcp_settings);
  if (!config) return;
  f_->mcp.load(*config);
  spdlog::info("Loaded MCP settings from config (enabled: {}, hide_sensitive_data: {})", config->enabled,
               config->hide_sensitive_data);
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

namespace {

bool proxy_state_says_configured(const std::filesystem::path& data_dir) {
  auto stored = persistence::load_json_sync(data_dir / kProxyStateFile, read_proxy_state);
  return stored && stored->configured;
}

}  // namespace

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

// --- saved filters ---

std::vector<SavedFilter> AppStateTraffic::get_saved_filters() const {
  return fields().saved_filters.get_saved_filters();
}
std::expected<SavedFilter, std::string> AppStateTraffic::create_saved_filter(
    std::string_view name, filter::types::QueryRuleGroup query) {
  return fields().saved_filters.create_saved_filter(name, std::move(query));
}
std::expected<SavedFilter, std::string> AppStateTraffic::update_saved_filter(
    std::string_view id, std::string_view name, filter::types::QueryRuleGroup query) {
  return fields().saved_filters.update_saved_filter(id, name, std::move(query));
}
std::expected<SavedFilter, std::string> AppStateTraffic::clone_saved_filter(std::string_view id,
                                                                            std::string_view name) {
  return fields().saved_filters.clone_saved_filter(id, name);
}
std::expected<bool, std::string> AppStateTraffic::remove_saved_filter(std::string_view id) {
  return fields().saved_filters.remove_saved_filter(id);
}

void AppState::load_saved_filters_from_file() {
  auto stored = persistence::load_json_sync(f_->data_dir / kSavedFiltersFile, read_saved_filters_file);
  if (!stored) return;
  f_->saved_filters.load(accept_stored_saved_filters(std::move(*stored)));
}

// --- capture sessions ---

std::expected<StartedCaptureSession, std::string> AppStateTraffic::start_capture_session(
    std::string_view name) {
  return fields().capture_sessions.start_capture_session(name);
}
std::expected<CaptureSession, std::string> AppStateTraffic::end_capture_session(
    std::optional<std::string_view> id) {
  return fields().capture_sessions.end_capture_session(id);
}
std::optional<CaptureSession> AppStateTraffic::capture_session(std::string_view id) const {
  return fields().capture_sessions.capture_session(id);
}
std::optional<std::string> AppStateTraffic::active_capture_session_id() const {
  return fields().capture_sessions.active_capture_session_id();
}
RequestCaptureAttribution AppStateTraffic::request_capture_attribution(std::string_view request_id) const {
  return fields().capture_sessions.request_capture_attribution(request_id);
}

CaptureSessionTrafficSummary AppStateTraffic::summarize_session_requests(
    std::string_view session_id, const std::optional<filter::types::QueryRuleGroup>& filter,
    const filter::evaluator::ShownTexts* shown) const {
  if (!filter || !filter::types::query_has_active_rules(*filter))
    return fields().capture_sessions.summarize_session_requests(session_id);
  // One evaluator for the pass, so each pattern is compiled once.
  filter::evaluator::FilterEvaluator evaluator(fields().clock, shown);
  return fields().capture_sessions.summarize_session_requests(
      session_id, [&](const models::RequestDetails& d) { return evaluator.evaluate_group(d, *filter); },
      query_reads_bodies(*filter));
}

// --- rule files ---

template <class Rule>
void AppStateRules::save_rules_to_file() const {
  fields().saver.save_rules(app().workspace_dir(), fields().rule_engine->list<Rule>());
}

#define CORVANE_SAVE_RULES_TO_FILE(Rule) template void AppStateRules::save_rules_to_file<Rule>() const;
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_SAVE_RULES_TO_FILE)
#undef CORVANE_SAVE_RULES_TO_FILE

}  // namespace corvane::state
