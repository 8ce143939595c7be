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
#include "mcp/server.h"
#include "mcp/state_server.h"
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
  return fields().remote_devices.track_remote_device(ip);
}
std::optional<std::string> AppStateTraffic::remote_device_name(std::string_view ip) const {
  return fields().remote_devices.remote_device_name(ip);
}
std::vector<models::RemoteDevice> AppStateTraffic::get_remote_devices() const {
  return fields().remote_devices.get_remote_devices();
}
void AppStateTraffic::clear_remote_devices() {
  fields().remote_devices.clear_remote_devices();
}

// --- traffic capture ---

std::string AppStateTraffic::next_request_id() {
  return fields().traffic.next_request_id();
}
void AppStateTraffic::emit_request(const models::HttpRequest& request) {
  fields().traffic.emit_request(request);
}
void AppStateTraffic::emit_request_with_tools(const models::HttpRequest& request,
                                              std::vector<models::ToolName> request_tools,
                                              std::vector<models::ToolName> response_tools) {
  fields().traffic.emit_request_with_tools(request, std::move(request_tools), std::move(response_tools));
}
void AppStateTraffic::emit_request_record(const models::HttpRequest& request,
                                          std::vector<models::ToolName> request_tools,
                                          std::vector<models::ToolName> response_tools, bool failure) {
  fields().traffic.emit_request_record(request, std::move(request_tools), std::move(response_tools), failure);
}
void AppStateTraffic::emit_response(models::HttpResponse response) {
  fields().traffic.emit_response(std::move(response));
}
void AppStateTraffic::emit_response_with_answering_rule(models::HttpResponse response,
                                                        models::AnsweringRule rule) {
  fields().traffic.emit_response_with_answering_rule(std::move(response), std::move(rule));
}
void AppStateTraffic::emit_response_with_metadata(models::HttpResponse response,
                                                  std::optional<uint64_t> body_size,
                                                  std::optional<ScenarioAttribution> /*attribution*/) {
  // The request record carries the attribution it was captured with; a response adds none.
  fields().traffic.emit_response_with_metadata(std::move(response), body_size, std::nullopt);
}
void AppStateTraffic::set_remote_address(std::string_view id, std::string address) {
  fields().traffic.set_remote_address(id, std::move(address));
}
void AppStateTraffic::set_timing(std::string_view id, models::TimingInfo timing) {
  fields().traffic.set_timing(id, std::move(timing));
}
void AppStateTraffic::merge_timing(std::string_view id, const models::TimingInfo& timing) {
  fields().traffic.merge_timing(id, timing);
}
void AppStateTraffic::set_http_version(std::string_view id, std::string version) {
  fields().traffic.set_http_version(id, std::move(version));
}
void AppStateTraffic::mark_request_answered_by_origin(std::string_view id) {
  fields().traffic.mark_request_answered_by_origin(id);
}
void AppStateTraffic::add_request_tools(std::string_view id,
                                        const std::vector<models::ToolName>& request_tools,
                                        const std::vector<models::ToolName>& response_tools) {
  fields().traffic.add_request_tools(id, request_tools, response_tools);
}
void AppStateTraffic::update_request_body_streamed(std::string_view id, models::Bytes body) {
  fields().traffic.update_request_body_streamed(id, std::move(body));
}

// --- client catalog ---

void AppStateTraffic::observe_remote_client(std::string_view ip, std::string_view display_name) {
  fields().client_catalog.observe_remote_client(ip, display_name);
}
void AppStateTraffic::upsert_observed_client(ClientCatalogKind kind, std::string_view value,
                                             std::string_view display_name, std::optional<std::string> icon,
                                             models::ClientRuntime runtime) {
  fields().client_catalog.upsert_observed_client(kind, value, display_name, std::move(icon), runtime);
}

void AppStateTraffic::flush_client_catalog() {
  fields().client_catalog.flush_client_catalog();
}

// --- breakpoints (the wait itself is in app_state_breakpoints.cpp) ---

bool AppStateTraffic::resolve_breakpoint(BreakpointAction action) {
  return fields().breakpoints.resolve_breakpoint(std::move(action));
}
bool AppStateTraffic::cancel_breakpoint(std::string_view hit_id) {
  return fields().breakpoints.cancel_breakpoint(hit_id);
}
std::expected<BreakpointResolution, std::string> AppStateTraffic::resolve_pending_breakpoint(
    std::string_view hit_id, const BreakpointEdit& edit) {
  return fields().breakpoints.resolve_pending_breakpoint(hit_id, edit);
}
std::expected<BreakpointResolution, std::string> AppStateTraffic::cancel_pending_breakpoint(
    std::string_view hit_id) {
  return fields().breakpoints.cancel_pending_breakpoint(hit_id);
}

}  // namespace corvane::state
