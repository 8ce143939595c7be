#pragma once
// The scenario an exchange is attributed to, as the proxy path and the traffic records carry it.

#include <optional>
#include <string>

namespace corvane::state {

// Both absent when no scenario is active.
struct ScenarioAttribution {
  std::optional<std::string> scenario_id;
  std::optional<std::string> scenario_name;
  bool operator==(const ScenarioAttribution&) const = default;
};

}  // namespace corvane::state
