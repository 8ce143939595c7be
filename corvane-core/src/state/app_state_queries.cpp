// AppState's queries of the rules and scenario state that each exchange asks.

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "base/unicode.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/interception_hosts.h"
#include "state/ssl_hosts.h"

namespace corvane::state {

// Decides in order of precedence. A built-in non-HTTP host is refused first. Then the SSL host
// list answers: a match on the host itself wins outright, even when a pass-through pattern covers
// the same host, and no match refuses. Only a match that came through the application goes on to
// the pass-through patterns, where one hit refuses.
bool AppState::is_ssl_enabled_for_request(std::string_view host,
                                          std::optional<std::string_view> application) const {
  if (is_builtin_non_http_host(host)) return false;
  const std::string normalized = normalize_host_name(host);
  switch (f_->ssl_hosts.match(normalized, application)) {
    case SslHostMatch::Host:
      return true;
    case SslHostMatch::None:
      return false;
    case SslHostMatch::Application:
      // The application's entry is broader than a host entry, so it does not settle the matter:
      // the pass-through patterns below can still exclude this host.
      break;
  }
  for (const auto& pattern : f_->tls_passthrough_hosts.get_tls_passthrough_hosts())
    if (tls_passthrough_host_matches(pattern, host)) return false;
  return true;
}

bool AppState::is_ssl_enabled(std::string_view host) const {
  // Asks with no application, so the answer rests on what the list says without one.
  return is_ssl_enabled_for_request(host, {});
}

// --- scenario attribution ---

std::optional<ActiveScenarioMetadata> AppState::active_scenario_metadata() const {
  // Fetched before the registries' lock is taken, so that no guard this call may need is acquired
  // under it. If the active workspace changes in between, the answer is for the one read here.
  const std::string workspace = active_workspace_id();
  std::shared_lock lock(f_->scenario_registries_mu);
  auto it = f_->scenario_registries.find(workspace);
  if (it == f_->scenario_registries.end()) return std::nullopt;
  const auto& registry = it->second;
  // Id and name are read under one lock and so belong together. An active id that names no
  // scenario in the list gives nullopt, as an unknown workspace does.
  for (const auto& s : registry.scenarios)
    if (s.id == registry.active_scenario_id) return ActiveScenarioMetadata{s.id, s.metadata.name};
  return std::nullopt;
}

ScenarioAttribution AppState::active_scenario_attribution() const {
  auto active = active_scenario_metadata();
  if (!active) return {};
  return {std::move(active->id), std::move(active->name)};
}

// Reads the scenario recorded on the exchange, which may differ from the one active now. If the
// store does not run the callback for this id, both fields stay empty.
ScenarioAttribution AppState::request_scenario_attribution(std::string_view request_id) const {
  ScenarioAttribution out;
  f_->traffic.read_request_head(request_id, [&](const models::RequestDetails& d) {
    out.scenario_id = d.request.scenario_id;
    out.scenario_name = d.request.scenario_name;
  });
  return out;
}

// --- breakpoint-rule tracking ---

void AppState::track_request_breakpoint_rule(std::string_view request_id, std::string_view rule_id) {
  // Keeps one rule per request: tracking the same request again replaces the earlier rule id.
  f_->request_breakpoint_rules.insert_or_assign(std::string(request_id), std::string(rule_id));
}

void AppState::clear_request_breakpoint_rule(std::string_view request_id) {
  f_->request_breakpoint_rules.remove(request_id);
}

// --- rule questions: each gated by its tool switch, read before any rule is consulted ---

std::optional<std::string> AppState::get_tracked_response_breakpoint_rule(std::string_view request_id) const {
  if (!breakpoints_enabled()) return std::nullopt;
  auto tracked = f_->request_breakpoint_rules.get(request_id);
  // The rule was noted when the request passed and may have changed since, so the engine is asked
  // again before its id is returned.
  if (!tracked || !f_->rule_engine->has_response_breakpoint(*tracked)) return std::nullopt;
  return tracked;
}

std::optional<std::string> AppState::should_break(std::string_view url, std::string_view method,
                                                  models::BreakpointPhase phase) const {
  if (!breakpoints_enabled()) return std::nullopt;
  return f_->rule_engine->should_break(url, method, phase);
}

bool AppState::has_matching_request_breakpoint(std::string_view url, std::string_view method) const {
  if (!breakpoints_enabled()) return false;
  return f_->rule_engine->find_breakpoint(url, method, models::BreakpointPhase::Request) != nullptr;
}

bool AppState::has_matching_response_breakpoint(std::string_view url, std::string_view method) const {
  if (!breakpoints_enabled()) return false;
  return f_->rule_engine->find_breakpoint(url, method, models::BreakpointPhase::Response) != nullptr;
}

bool AppState::has_matching_request_script(std::string_view url, std::string_view method) const {
  if (!scripting_enabled()) return false;
  return f_->rule_engine->any_matching_script(url, method, models::ScriptPhase::Request);
}

bool AppState::has_matching_map_local(std::string_view url, std::string_view method) const {
  if (!map_local_enabled()) return false;
  return f_->rule_engine->has_map_local_match(url, method);
}

std::optional<rules::ThrottleDelays> AppState::get_throttle_delays(std::string_view url,
                                                                   std::string_view method) const {
  if (!network_conditioning_enabled()) return std::nullopt;
  return f_->rule_engine->get_throttle_delays(url, method);
}

}  // namespace corvane::state
