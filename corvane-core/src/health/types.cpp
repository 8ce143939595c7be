// The records of network health.

#include "health/types.h"

#include "base/uuid.h"
#include "models/json_text_read.h"

namespace corvane::health {

bool HealthSettings::watches(HealthKind kind) const {
  switch (kind) {
    case HealthKind::ProxyStopped:
      return proxy_stopped;
    case HealthKind::ProxyUnresponsive:
      return proxy_unresponsive;
    case HealthKind::SystemProxyChanged:
      return system_proxy_changed;
    case HealthKind::LocalIpChanged:
      return local_ip_changed;
    case HealthKind::NetworkChanged:
      return network_changed;
    case HealthKind::InternetUnreachable:
      return internet_unreachable;
  }
  return false;
}

bool& HealthSettings::at(HealthSetting setting) {
  switch (setting) {
    case HealthSetting::Enabled:
      return enabled;
    case HealthSetting::ProxyStopped:
      return proxy_stopped;
    case HealthSetting::ProxyUnresponsive:
      return proxy_unresponsive;
    case HealthSetting::SystemProxyChanged:
      return system_proxy_changed;
    case HealthSetting::LocalIpChanged:
      return local_ip_changed;
    case HealthSetting::NetworkChanged:
      return network_changed;
    case HealthSetting::InternetUnreachable:
      return internet_unreachable;
    case HealthSetting::DesktopNotifications:
      return desktop_notifications;
    case HealthSetting::NotifyRecovery:
      break;
  }
  return notify_recovery;
}

HealthEvent HealthEvent::make(HealthKind kind, bool recovered, int64_t now_ms) {
  HealthEvent event;
  event.id = base::new_uuid_v4();
  event.kind = kind;
  event.recovered = recovered;
  event.detected_at = now_ms;
  return event;
}

std::expected<HealthSettings, std::string> read_health_settings(std::string_view text) {
  return models::json_form::from_json_text<HealthSettings>(text);
}

std::expected<HealthSetting, std::string> read_health_setting(std::string_view text) {
  return models::json_form::from_json_text<HealthSetting>(text);
}

}  // namespace corvane::health
