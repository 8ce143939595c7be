// Turning a stream of observations into confirmed changes.

#include "health/detector.h"

namespace corvane::health::detector {
namespace {

uint8_t saturating_increment(uint8_t count) {
  return count == UINT8_MAX ? count : static_cast<uint8_t>(count + 1);
}

bool confirmed(uint8_t count, base::MonoTime since, base::MonoTime now, std::chrono::seconds span) {
  return count >= kConfirmCount && whole_seconds(since, now) >= span.count();
}

// An alert is due unless one of the same watch went out less than the gap ago.
bool alert_due(const std::optional<base::MonoTime>& last_notified_at, base::MonoTime now) {
  return !last_notified_at || whole_seconds(*last_notified_at, now) >= kAlertGap.count();
}

}  // namespace

int64_t whole_seconds(base::MonoTime since, base::MonoTime now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

void Condition::clear_run() {
  pending.reset();
  pending_count = 0;
  pending_since.reset();
}

std::optional<Produced> Condition::observe(bool problem, HealthKind kind, const Instant& now,
                                           bool notify_recovery, std::chrono::seconds confirm_span) {
  if (problem == active.has_value()) {
    clear_run();
    return std::nullopt;
  }
  if (pending == problem) {
    if (!pending_since) pending_since = now.monotonic;
  } else {
    pending = problem;
    pending_count = 0;
    pending_since = now.monotonic;
  }
  pending_count = saturating_increment(pending_count);
  if (!confirmed(pending_count, *pending_since, now.monotonic, confirm_span)) return std::nullopt;

  pending_count = 0;
  HealthEvent event = HealthEvent::make(kind, !problem, now.wall_ms);
  bool deliver = false;
  if (problem) {
    deliver = alert_due(last_notified_at, now.monotonic);
    active = event;
    notified = deliver;
    if (deliver) last_notified_at = now.monotonic;
  } else {
    active.reset();
    // A recovery is news only to someone who heard of the problem.
    deliver = notified && notify_recovery;
    notified = false;
  }
  return Produced{std::move(event), deliver};
}

std::optional<Produced> Change::observe(const std::optional<std::string>& value, HealthKind kind,
                                        const Instant& now, std::chrono::seconds confirm_span) {
  if (!primed) {
    primed = true;
    baseline = value;
    return std::nullopt;
  }
  if (!value) {
    if (!baseline) {
      pause();
      return std::nullopt;
    }
    // From a different value to none: the disappearance is watched afresh.
    if (candidate) {
      candidate.reset();
      pause();
    }
  } else {
    if (value == baseline) {
      pause();
      return std::nullopt;
    }
    if (candidate != value) {
      candidate = value;
      pause();
    }
  }
  if (!candidate_since) candidate_since = now.monotonic;
  candidate_count = saturating_increment(candidate_count);
  if (!confirmed(candidate_count, *candidate_since, now.monotonic, confirm_span)) return std::nullopt;

  pause();
  HealthEvent event = HealthEvent::make(kind, false, now.wall_ms);
  event.previous_value = baseline;
  event.current_value = value;
  baseline = value;
  const bool deliver = alert_due(last_notified_at, now.monotonic);
  if (deliver) last_notified_at = now.monotonic;
  return Produced{std::move(event), deliver};
}

void Change::pause() {
  candidate_count = 0;
  candidate_since.reset();
}

}  // namespace corvane::health::detector
