#pragma once
// The containment modes and a scenario's declaration of one, as the pass-through policy uses them.

#include <string>
#include <vector>

namespace corvane::state {

enum class PassthroughMode { Allow, DenyUnmatched, DenyAll };

struct ScenarioPassthrough {
  PassthroughMode mode = PassthroughMode::Allow;
  std::vector<std::string> allow_hosts;

  bool operator==(const ScenarioPassthrough&) const = default;
};

}  // namespace corvane::state
