#pragma once
// The containment modes and a scenario's declaration of one, as the pass-through policy uses them.

#include "models/scenario_tools.h"

namespace corvane::state {

using models::PassthroughMode;
using models::ScenarioPassthrough;

}  // namespace corvane::state
