#pragma once
// The iOS simulator device an application runs in, as far as the engine's state needs it.

#include <string>

namespace corvane::state {

struct SimulatorDevice {
  std::string id;
  std::string name;

  bool operator==(const SimulatorDevice&) const = default;
};

}  // namespace corvane::state
