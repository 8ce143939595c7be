#pragma once
// The iOS Simulator device an application runs in.

#include "models/sources.h"

namespace corvane::state {

using models::SimulatorDevice;

}  // namespace corvane::state
