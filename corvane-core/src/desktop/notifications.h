#pragma once
// What the desktop announces: network-health alerts and recoveries, the test notification, and the
// marker shortcut's notices, in the current language.

#include <expected>
#include <string>

#include "desktop/i18n.h"
#include "health/types.h"
#include "platform/notifier.h"

namespace corvane::desktop::notifications {

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// A recovery is titled "Recovered — " and the kind's title.
Notice health_notice(Locale locale, health::HealthKind kind, bool recovered);

// Needs a granted permission, or none to ask for (where the system has no permission to give).
std::expected<void, std::string> show_health_event(platform::Notifier& notifier, Locale locale,
                                                   const health::HealthEvent& event);
std::expected<void, std::string> send_test_notification(platform::Notifier& notifier, Locale locale,
                                                        const health::HealthSettings& settings);

// The marker shortcut's notices: the new marker's number, or the limit when all are in use.
Notice marker_added_notice(Locale locale, int number);
Notice marker_limit_notice(Locale locale, int max_markers);
// Posts a marker notice where permitted, asking first when the user was never asked; only logs.
void deliver_marker_notice(platform::Notifier& notifier, const Notice& notice);

}  // namespace corvane::desktop::notifications
