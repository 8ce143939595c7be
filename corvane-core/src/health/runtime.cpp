// The monitor's state, kept under one mutex.

#include "health/runtime.h"

#include <algorithm>

namespace corvane::health {

// Folds one pass into the state and returns the events it confirmed, for the caller to deliver. An
// empty list means the pass counted but confirmed nothing; no value means it was refused and
// nothing changed, the revision included.
std::optional<std::vector<Produced>> Runtime::apply(uint64_t pass_generation,
                                                    const Observations& observations, const Instant& now) {
  if (pass_generation != generation || !settings.enabled) return std::nullopt;

  // Rebuilt on every pass, so a check drops off the list as soon as it gives an answer again.
  unavailable_checks.clear();
  for (const Check& check : observations.checks)
    if (!check.problem && settings.is_on(check.kind)) unavailable_checks.push_back(check.kind);

  std::vector<Produced> produced;
  for (const Check& check : observations.checks) {
    if (!settings.is_on(check.kind)) continue;
    detector::Condition& condition = conditions[check.kind];
    // An unknown answer is neither a problem nor a recovery, so it is never passed to observe and
    // cannot produce an event.
    if (!check.problem) {
      condition.clear_run();
      continue;
    }
    if (auto event =
            condition.observe(*check.problem, check.kind, now, settings.notify_recovery, confirm_span))
      produced.push_back(std::move(*event));
  }
  if (settings.is_on(HealthKind::LocalIpChanged)) {
    if (auto event =
            local_ip_change.observe(observations.local_ip, HealthKind::LocalIpChanged, now, confirm_span))
      produced.push_back(std::move(*event));
  }
  if (settings.is_on(HealthKind::NetworkChanged)) {
    if (observations.default_route) {
      if (auto event = network_change.observe(observations.default_route, HealthKind::NetworkChanged, now,
                                              confirm_span))
        produced.push_back(std::move(*event));
    } else {
      // An unreadable route says nothing about a change: the watch waits for the route to return.
      network_change.pause();
    }
  }

  rebuild_active_issues();
  checked_at = now.wall_ms;
  // Newest first: the last produced ends at the front.
  for (const Produced& p : produced) recent_events.insert(recent_events.begin(), p.first);
  if (recent_events.size() > kRecentEventsLimit) recent_events.resize(kRecentEventsLimit);
  ++revision;
  return produced;
}

// Raising the generation makes apply refuse a pass begun under the old intent, and
// deliver_blocking drop its alerts. A stopped proxy never keeps the system proxy intent, even if
// the caller passes true.
void Runtime::set_proxy_intent(bool running, bool system_proxy) {
  intent_running = running;
  intent_system_proxy = system_proxy && running;
  ++generation;
  // Only the kinds that depend on the proxy start afresh; the other conditions keep their history.
  for (const HealthKind kind :
       {HealthKind::ProxyStopped, HealthKind::ProxyUnresponsive, HealthKind::SystemProxyChanged})
    conditions.erase(kind);
  rebuild_active_issues();
  ++revision;
}

// Works from next throughout, because settings still holds the old values until it is assigned
// near the end. Kinds switched off lose their state, while those still on keep their condition but
// begin a new run.
void Runtime::change_settings(const HealthSettings& next) {
  ++generation;
  std::erase_if(conditions, [&next](const auto& entry) { return !next.is_on(entry.first); });
  if (!next.is_on(HealthKind::LocalIpChanged)) local_ip_change = {};
  if (!next.is_on(HealthKind::NetworkChanged)) network_change = {};
  for (auto& [kind, condition] : conditions) condition.clear_run();
  rebuild_active_issues();
  if (next.enabled) {
    std::erase_if(unavailable_checks, [&next](HealthKind kind) { return !next.is_on(kind); });
  } else {
    checked_at.reset();
    unavailable_checks.clear();
  }
  settings = next;
  desktop_delivery_failed = false;
  ++revision;
}

// Generation and revision count onward instead of returning to zero, so an earlier pass or
// snapshot cannot match the new state by number. The proxy intent is not touched.
void Runtime::reset(bool system_proxy_supported_now) {
  ++generation;
  conditions.clear();
  local_ip_change = {};
  network_change = {};
  checked_at.reset();
  active_issues.clear();
  recent_events.clear();
  unavailable_checks.clear();
  ++revision;
  settings = {};
  system_proxy_supported = system_proxy_supported_now;
  network_change_supported = true;
  desktop_delivery_failed = false;
}

HealthSnapshot Runtime::snapshot() const {
  HealthSnapshot s;
  s.revision = revision;
  s.settings = settings;
  s.checked_at = checked_at;
  s.active_issues = active_issues;
  s.recent_events = recent_events;
  s.unavailable_checks = unavailable_checks;
  s.system_proxy_supported = system_proxy_supported;
  s.network_change_supported = network_change_supported;
  s.desktop_delivery_failed = desktop_delivery_failed;
  return s;
}

// active_issues is derived from conditions and has to be rebuilt after each change to them, or
// snapshot would report issues that no longer exist.
void Runtime::rebuild_active_issues() {
  active_issues.clear();
  for (const auto& [kind, condition] : conditions)
    if (condition.active) active_issues.push_back(*condition.active);
}

}  // namespace corvane::health
