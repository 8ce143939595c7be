#pragma once
// Turning a stream of observations into confirmed changes. A health watch that cries wolf gets
// switched off, so nothing is reported until at least two consecutive observations disagree with
// what was accepted and they span at least 20 seconds; and one kind alerts at most once per
// 300 seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "health/timing.h"
#include "health/types.h"

namespace corvane::health {

// A pass's "now" on both clocks: the monotonic instant spaces observations, the wall time stamps
// events.
struct Instant {
  base::MonoTime monotonic;
  int64_t wall_ms = 0;
};

// An event and whether it is due for delivery to the user.
using Produced = std::pair<HealthEvent, bool>;

namespace detector {

inline constexpr uint8_t kConfirmCount = 2;
inline constexpr std::chrono::seconds kAlertGap{300};

// Whole seconds from `since` to `now`; a negative span counts as zero.
int64_t whole_seconds(base::MonoTime since, base::MonoTime now);

// One on/off kind (the proxy stopped or unresponsive, the system proxy changed, the internet gone).
struct Condition {
  std::optional<HealthEvent> active;               // the event that opened the issue now open
  std::optional<base::MonoTime> last_notified_at;  // an opening alert was last marked for delivery
  std::optional<base::MonoTime> pending_since;     // the current run of disagreeing observations began
  bool notified = false;                           // the open issue's opening event was marked for delivery
  std::optional<bool> pending;                     // the state seen in that run
  uint8_t pending_count = 0;                       // saturates at 255

  void clear_run();
  // Feeds one made check. Returns the event when it confirms an opening or a closing.
  std::optional<Produced> observe(bool problem, HealthKind kind, const Instant& now, bool notify_recovery,
                                  std::chrono::seconds confirm_span = kConfirmSpan);
};

// One watched text (the LAN address, the default route).
struct Change {
  std::optional<std::string> baseline;   // the accepted value
  std::optional<std::string> candidate;  // a different value being watched
  std::optional<base::MonoTime> last_notified_at;
  std::optional<base::MonoTime> candidate_since;
  bool primed = false;  // the first observation has been taken
  uint8_t candidate_count = 0;

  // The first observation only primes; a confirmed change becomes the new baseline.
  std::optional<Produced> observe(const std::optional<std::string>& value, HealthKind kind,
                                  const Instant& now, std::chrono::seconds confirm_span = kConfirmSpan);
  // The watch is paused while the value cannot be read: the run starts again, the values stay.
  void pause();
};

}  // namespace detector
}  // namespace corvane::health
