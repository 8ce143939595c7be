// AppState's queries of the rules and scenario state that each exchange asks.

#include <algorithm>
#include <map>
#include <string>

#include "base/ascii.h"
#include "base/unicode.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/hosts/interception_hosts.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::state {

bool AppStateProxyPath::is_ssl_enabled_for_request(std::string_view host,
                                                   std::optional<std::string_view> application) const {
  if (is_builtin_non_http_host(host)) return false;
  const std::string normalized = normalize_host_name(host);
  switch (fields().ssl_hosts.match(normalized, application)) {
    case SslHostMatch::Host:
      return true;
    case SslHostMatch::None:
      return false;
    case SslHostMatch::Application:
      break;
  }
  for (const auto& pattern : fields().tls_passthrough_hosts.get_tls_passthrough_hosts())
    if (tls_passthrough_host_matches(pattern, host)) return false;
  return true;
}

bool AppStateProxyPath::is_ssl_enabled(std::string_view host) const {
  return is_ssl_enabled_for_request(host, {});
}

// --- scenario attribution ---

std::optional<ActiveScenarioMetadata> AppStateProxyPath::active_scenario_metadata() const {
  const std::string workspace = app().active_workspace_id();
  std::shared_lock lock(fields().scenario_registries_mu);
  auto it = fields().scenario_registries.find(workspace);
  if (it == fields().scenario_registries.end()) return std::nullopt;
  const auto& registry = it->second;
  for (const auto& s : registry.scenarios)
    if (s.id == registry.active_scenario_id) return ActiveScenarioMetadata{s.id, s.metadata.name};
  return std::nullopt;
}

ScenarioAttribution AppStateProxyPath::active_scenario_attribution() const {
  auto active = active_scenario_metadata();
  if (!active) return {};
  return {std::move(active->id), std::move(active->name)};
}

ScenarioAttribution AppStateProxyPath::request_scenario_attribution(std::string_view request_id) const {
  ScenarioAttribution out;
  fields().traffic.read_request_meta(request_id, [&](const models::RequestDetails& d) {
    out.scenario_id = d.request.scenario_id;
    out.scenario_name = d.request.scenario_name;
  });
  return out;
}

// --- breakpoint-rule tracking ---

void AppStateProxyPath::track_request_breakpoint_rule(std::string_view request_id, std::string_view rule_id) {
  fields().request_breakpoint_rules.insert_or_assign(std::string(request_id), std::string(rule_id));
}

void AppStateProxyPath::clear_request_breakpoint_rule(std::string_view request_id) {
  fields().request_breakpoint_rules.remove(request_id);
}

// --- rule questions: each gated by its tool switch, read before any rule is consulted ---

std::optional<std::string> AppStateProxyPath::get_tracked_response_breakpoint_rule(
    std::string_view request_id) const {
  if (!breakpoints_enabled()) return std::nullopt;
  auto tracked = fields().request_breakpoint_rules.get(request_id);
  if (!tracked || !fields().rule_engine->has_response_breakpoint(*tracked)) return std::nullopt;
  return tracked;
}

std::optional<std::string> AppStateProxyPath::should_break(std::string_view url, std::string_view method,
                                                           models::BreakpointPhase phase) const {
  if (!breakpoints_enabled()) return std::nullopt;
  return fields().rule_engine->should_break(url, method, phase);
}

bool AppStateProxyPath::has_matching_request_breakpoint(std::string_view url, std::string_view method) const {
  if (!breakpoints_enabled()) return false;
  return fields().rule_engine->find_breakpoint(url, method, models::BreakpointPhase::Request) != nullptr;
}

bool AppStateProxyPath::has_matching_response_breakpoint(std::string_view url,
                                                         std::string_view method) const {
  if (!breakpoints_enabled()) return false;
  return fields().rule_engine->find_breakpoint(url, method, models::BreakpointPhase::Response) != nullptr;
}

bool AppStateProxyPath::has_matching_request_script(std::string_view url, std::string_view method) const {
  if (!scripting_enabled()) return false;
  return fields().rule_engine->any_matching_script(url, method, models::ScriptPhase::Request);
}

bool AppStateProxyPath::has_matching_map_local(std::string_view url, std::string_view method) const {
  if (!map_local_enabled()) return false;
  return fields().rule_engine->has_map_local_match(url, method);
}

std::optional<rules::ThrottleDelays> AppStateProxyPath::get_throttle_delays(std::string_view url,
                                                                            std::string_view method) const {
  if (!network_conditioning_enabled()) return std::nullopt;
  return fields().rule_engine->get_throttle_delays(url, method);
}

}  // namespace corvane::state
