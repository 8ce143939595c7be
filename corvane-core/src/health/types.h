#pragma once
// The records of network health: the six conditions it watches, the user's switches (kept in
// "health_settings.json"), one detected change, what the user interface sees, and what one pass of
// the probes observed. Times in these records are whole milliseconds since the Unix epoch, written
// as JSON integers.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json_form.h"

namespace corvane::health {

inline constexpr std::string_view kHealthSettingsFile = "health_settings.json";
inline constexpr std::string_view kHealthSettingsLabel = "network health settings";

// In this order: it orders the active issues.
enum class HealthKind : uint8_t {
  ProxyStopped,         // meant to run, not running
  ProxyUnresponsive,    // running, but does not answer its own loopback probe
  SystemProxyChanged,   // started with the system proxy, which no longer points at it
  LocalIpChanged,       // the LAN IPv4 address changed
  NetworkChanged,       // the default route (interface and gateway) changed
  InternetUnreachable,  // none of the reachability endpoints accepts a connection
};
inline constexpr std::array<HealthKind, 6> kHealthKinds{
    HealthKind::ProxyStopped,   HealthKind::ProxyUnresponsive, HealthKind::SystemProxyChanged,
    HealthKind::LocalIpChanged, HealthKind::NetworkChanged,    HealthKind::InternetUnreachable};

// One of the nine switches, as the user interface names it.
enum class HealthSetting : uint8_t {
  Enabled,
  ProxyStopped,
  ProxyUnresponsive,
  SystemProxyChanged,
  LocalIpChanged,
  NetworkChanged,
  InternetUnreachable,
  DesktopNotifications,
  NotifyRecovery,
};

}  // namespace corvane::health

namespace corvane::models::json_form {

template <>
struct EnumForm<health::HealthKind> {
  static constexpr std::string_view kName = "HealthKind";
  static constexpr std::array<std::string_view, 6> kSpellings = {"proxyStopped",       "proxyUnresponsive",
                                                                 "systemProxyChanged", "localIpChanged",
                                                                 "networkChanged",     "internetUnreachable"};
};
template <>
struct EnumForm<health::HealthSetting> {
  static constexpr std::string_view kName = "HealthSetting";
  static constexpr std::array<std::string_view, 9> kSpellings = {
      "enabled",        "proxyStopped",        "proxyUnresponsive",    "systemProxyChanged", "localIpChanged",
      "networkChanged", "internetUnreachable", "desktopNotifications", "notifyRecovery"};
};

}  // namespace corvane::models::json_form

namespace corvane::health {

struct HealthSettings {
  bool enabled = false;  // checks run at all
  bool proxy_stopped = true;
  bool proxy_unresponsive = true;
  bool system_proxy_changed = true;
  bool local_ip_changed = true;
  bool network_changed = true;
  bool internet_unreachable = false;  // the one check that connects off the machine
  bool desktop_notifications = false;
  bool notify_recovery = true;  // also alert when a notified problem goes away

  // The kind's own switch, whatever `enabled` says.
  bool watches(HealthKind kind) const;
  // The kind's switch and `enabled` both on.
  bool is_on(HealthKind kind) const { return enabled && watches(kind); }
  bool& at(HealthSetting setting);

  static constexpr std::string_view kName = "HealthSettings";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"enabled", Write::Always, Read::Default}, self.enabled);
    visit(Field{"proxyStopped", Write::Always, Read::Default}, self.proxy_stopped);
    visit(Field{"proxyUnresponsive", Write::Always, Read::Default}, self.proxy_unresponsive);
    visit(Field{"systemProxyChanged", Write::Always, Read::Default}, self.system_proxy_changed);
    visit(Field{"localIpChanged", Write::Always, Read::Default}, self.local_ip_changed);
    visit(Field{"networkChanged", Write::Always, Read::Default}, self.network_changed);
    visit(Field{"internetUnreachable", Write::Always, Read::Default}, self.internet_unreachable);
    visit(Field{"desktopNotifications", Write::Always, Read::Default}, self.desktop_notifications);
    visit(Field{"notifyRecovery", Write::Always, Read::Default}, self.notify_recovery);
  }
  friend bool operator==(const HealthSettings&, const HealthSettings&) = default;
};

// One detection: a problem that appeared, one that went away, or a watched value that changed.
struct HealthEvent {
  std::string id;  // a fresh UUID v4 per event
  HealthKind kind = HealthKind::ProxyStopped;
  bool recovered = false;
  int64_t detected_at = 0;  // ms since the epoch
  // Only the two value-watching kinds fill these: the value before and after the change.
  std::optional<std::string> previous_value;
  std::optional<std::string> current_value;

  // A new id, the given kind and flag, detected at `now_ms`, no values.
  static HealthEvent make(HealthKind kind, bool recovered, int64_t now_ms);

  static constexpr std::string_view kName = "HealthEvent";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"id"}, self.id);
    visit(Field{"kind"}, self.kind);
    visit(Field{"recovered"}, self.recovered);
    visit(Field{"detectedAt"}, self.detected_at);
    visit(Field{"previousValue"}, self.previous_value);
    visit(Field{"currentValue"}, self.current_value);
  }
  friend bool operator==(const HealthEvent&, const HealthEvent&) = default;
};

// The monitor as the user interface sees it.
struct HealthSnapshot {
  uint64_t revision = 0;  // never goes down during a run, not even on reset
  HealthSettings settings;
  std::optional<int64_t> checked_at;           // the end of the last accepted pass
  std::vector<HealthEvent> active_issues;      // at most one per kind, in kind order
  std::vector<HealthEvent> recent_events;      // newest first, at most kRecentEventsLimit
  std::vector<HealthKind> unavailable_checks;  // switched on, but could not be made last pass
  bool system_proxy_supported = true;
  bool network_change_supported = true;
  bool desktop_delivery_failed = false;

  static constexpr std::string_view kName = "HealthSnapshot";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    visit(Field{"revision"}, self.revision);
    visit(Field{"settings"}, self.settings);
    visit(Field{"checkedAt"}, self.checked_at);
    visit(Field{"activeIssues"}, self.active_issues);
    visit(Field{"recentEvents"}, self.recent_events);
    visit(Field{"unavailableChecks"}, self.unavailable_checks);
    visit(Field{"systemProxySupported"}, self.system_proxy_supported);
    visit(Field{"networkChangeSupported"}, self.network_change_supported);
    visit(Field{"desktopDeliveryFailed"}, self.desktop_delivery_failed);
  }
  friend bool operator==(const HealthSnapshot&, const HealthSnapshot&) = default;
};

inline constexpr std::size_t kRecentEventsLimit = 20;

// One check of a pass: problem (true), no problem (false), or could not be made (no value).
struct Check {
  std::optional<bool> problem;
  HealthKind kind = HealthKind::ProxyStopped;
};

// What one pass of the probes saw.
struct Observations {
  std::vector<Check> checks;
  std::optional<std::string> local_ip;       // when that check ran and found an address
  std::optional<std::string> default_route;  // "{interface} · {gateway}"
};

// The settings file's reader: missing keys take their defaults, unknown keys are skipped; a repeated
// key or a value that is not a boolean makes the whole text unreadable.
std::expected<HealthSettings, std::string> read_health_settings(std::string_view text);
// A switch's name as the user interface sends it (a JSON string); any other is refused naming the nine.
std::expected<HealthSetting, std::string> read_health_setting(std::string_view text);

}  // namespace corvane::health
