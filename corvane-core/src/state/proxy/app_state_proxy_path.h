#pragma once
// The state's part the proxy path asks on every exchange: the tool switches of the active scenario,
// whether a host is decrypted, which scenario a request ran under, and what the rules match.

#include <optional>
#include <string>
#include <string_view>

#include "models/exchange.h"
#include "models/scenario_tools.h"
#include "state/app_state_part.h"
#include "state/scenarios/scenario_attribution.h"

namespace corvane::state {

struct ActiveScenarioMetadata {
  std::string id;
  std::string name;
  bool operator==(const ActiveScenarioMetadata&) const = default;
};

class AppStateProxyPath : public AppStatePart<AppStateProxyPath> {
 public:
  // --- tool switches of the active scenario ---
  bool map_local_enabled() const;
  bool breakpoints_enabled() const;
  bool block_list_enabled() const;
  bool network_conditioning_enabled() const;
  bool scripting_enabled() const;
  // The five together, as one scenario's switches were last applied.
  models::ScenarioToolStates tool_states() const;

  // --- questions of the proxy path ---
  // Whether a CONNECT to `host` is decrypted: a matching enabled host entry, or an application entry
  // naming `application` unless the host is on the TLS pass-through list; never the built-in
  // non-HTTP hosts.
  bool is_ssl_enabled_for_request(std::string_view host, std::optional<std::string_view> application) const;
  bool is_ssl_enabled(std::string_view host) const;
  std::optional<ActiveScenarioMetadata> active_scenario_metadata() const;
  ScenarioAttribution active_scenario_attribution() const;
  ScenarioAttribution request_scenario_attribution(std::string_view request_id) const;
  void track_request_breakpoint_rule(std::string_view request_id, std::string_view rule_id);
  void clear_request_breakpoint_rule(std::string_view request_id);
  std::optional<std::string> get_tracked_response_breakpoint_rule(std::string_view request_id) const;
  // The id of the breakpoint rule that pauses this message (its hit counted), or nothing.
  std::optional<std::string> should_break(std::string_view url, std::string_view method,
                                          models::BreakpointPhase phase) const;
  bool has_matching_request_breakpoint(std::string_view url, std::string_view method) const;
  bool has_matching_response_breakpoint(std::string_view url, std::string_view method) const;
  bool has_matching_request_script(std::string_view url, std::string_view method) const;
  bool has_matching_map_local(std::string_view url, std::string_view method) const;
  // The rule engine's delays while network conditioning is on.
  std::optional<rules::ThrottleDelays> get_throttle_delays(std::string_view url,
                                                           std::string_view method) const;
};

}  // namespace corvane::state
