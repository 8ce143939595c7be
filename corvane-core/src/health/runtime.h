#pragma once
// The monitor's state, kept under one mutex: what the user interface sees, the detectors, and the
// generation that tells a pass whether what it observed is still wanted. Every method here is short
// and does no I/O, so the mutex is never held across any.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "health/detector.h"
#include "health/types.h"

namespace corvane::health {

struct Runtime {
  // The visible part (see HealthSnapshot).
  std::optional<int64_t> checked_at;
  std::vector<HealthEvent> active_issues;
  std::vector<HealthEvent> recent_events;
  std::vector<HealthKind> unavailable_checks;
  uint64_t revision = 0;
  HealthSettings settings;
  bool system_proxy_supported = true;
  bool network_change_supported = true;
  bool desktop_delivery_failed = false;

  detector::Change local_ip_change;  // localIpChanged
  detector::Change network_change;   // networkChanged
  // Made, empty, the first time a kind is observed while switched on.
  std::map<HealthKind, detector::Condition> conditions;
  // Moves on with every change of what a pass should see; a pass that began under another is
  // thrown away.
  uint64_t generation = 0;
  bool intent_running = false;       // the proxy is meant to run
  bool intent_system_proxy = false;  // it was started with the system proxy; never without running
  // How long a change must last to be reported; fixed at the monitor's construction.
  std::chrono::seconds confirm_span = detector::kConfirmSpan;

  // One pass's results. Nothing (and no change) when the generation moved on or monitoring is off;
  // otherwise the events produced, in order, each with whether it is due for delivery.
  std::optional<std::vector<Produced>> apply(uint64_t pass_generation, const Observations& observations,
                                             const Instant& now);

  // The proxy's start or stop: the three proxy kinds are forgotten, without any event.
  void set_proxy_intent(bool running, bool system_proxy);
  // A new set of switches: what is switched off is forgotten, every run starts again.
  void change_settings(const HealthSettings& next);
  // Back to the start, except the revision (which counts on), the intent and the support flags
  // given.
  void reset(bool system_proxy_supported_now);

  HealthSnapshot snapshot() const;
  void rebuild_active_issues();
};

}  // namespace corvane::health
