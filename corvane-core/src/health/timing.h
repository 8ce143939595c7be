#pragma once
// How often the health task checks, and how long a change must last before it is reported. The
// defaults are the program's; a test host shortens them so a real alert comes within seconds.

#include <chrono>

namespace corvane::health {

inline constexpr std::chrono::seconds kPassInterval{30};

namespace detector {
inline constexpr std::chrono::seconds kConfirmSpan{20};
}

struct HealthTiming {
  std::chrono::milliseconds pass_interval = kPassInterval;
  // Two observations at least this far apart confirm a change.
  std::chrono::seconds confirm_span = detector::kConfirmSpan;
};

}  // namespace corvane::health
