// Composing and posting the desktop's notifications.

#include "desktop/notifications.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>

namespace corvane::desktop::notifications {

namespace {

using platform::DesktopPermission;

// Builds translated titles and bodies for health events and marker presses, and hands them to a
// platform notifier. The health and test paths check the notifier's current permission without
// prompting and give failures back as error text. The marker path may open the permission prompt,
// and it logs failures because it returns nothing. The notice builders touch no notifier, so their
// wording can be compared without posting anything.
std::pair<std::string_view, std::string_view> health_keys(health::HealthKind kind) {
  using health::HealthKind;
  switch (kind) {
    case HealthKind::ProxyStopped:
      return {"health.proxyStopped.title", "health.proxyStopped.body"};
    case HealthKind::ProxyUnresponsive:
      return {"health.proxyUnresponsive.title", "health.proxyUnresponsive.body"};
    case HealthKind::SystemProxyChanged:
      return {"health.systemProxyChanged.title", "health.systemProxyChanged.body"};
    case HealthKind::LocalIpChanged:
      return {"health.localIpChanged.title", "health.localIpChanged.body"};
    case HealthKind::NetworkChanged:
      return {"health.networkChanged.title", "health.networkChanged.body"};
    case HealthKind::InternetUnreachable:
      // Leaves for the return below the switch, which also gives a value outside the enumerators a
      // pair of keys.
      break;
  }
  return {"health.internetUnreachable.title", "health.internetUnreachable.body"};
}

// Unsupported counts as permission because such a system has none to grant. NotDetermined does
// not, so an unanswered prompt blocks posting.
bool may_post(DesktopPermission permission) {
  return permission == DesktopPermission::Granted || permission == DesktopPermission::Unsupported;
}

// Set while a permission prompt started by a marker press is open, so presses meanwhile do not stack
// prompts.
std::atomic<bool> marker_prompt_open{false};

}  // namespace

Notice health_notice(Locale locale, health::HealthKind kind, bool recovered) {
  auto [title, body] = health_keys(kind);
  if (!recovered)
    return {std::string(i18n::translate(locale, title)), std::string(i18n::translate(locale, body))};
  // A recovery keeps the kind's title behind the recovered word, but its body is one text shared
  // by all kinds, so the kind's own body key goes unused here.
  return {fmt::format("{} \u2014 {}", i18n::translate(locale, "health.recovered"),
                      i18n::translate(locale, title)),
          std::string(i18n::translate(locale, "health.recoveryBody"))};
}

std::expected<void, std::string> show_health_event(platform::Notifier& notifier, Locale locale,
                                                   const health::HealthEvent& event) {
  if (!may_post(notifier.permission()))
    return std::unexpected(std::string("Notification permission is not granted"));
  Notice notice = health_notice(locale, event.kind, event.recovered);
  return notifier.show(notice.title, notice.body);
}

std::expected<void, std::string> send_test_notification(platform::Notifier& notifier, Locale locale,
                                                        const health::HealthSettings& settings) {
  // Tested before the permission, so with both missing the user is told about the settings first.
  if (!settings.enabled || !settings.desktop_notifications)
    return std::unexpected(std::string("Enable desktop health notifications first"));
  if (!may_post(notifier.permission()))
    return std::unexpected(std::string("Allow Corvane notifications in System Settings first"));
  return notifier.show(std::string(i18n::translate(locale, "health.testTitle")),
                       std::string(i18n::translate(locale, "health.testBody")));
}

Notice marker_added_notice(Locale locale, int number) {
  return {i18n::translate_with(locale, "markers.added.title", {{"number", std::to_string(number)}}),
          std::string(i18n::translate(locale, "markers.added.body"))};
}

Notice marker_limit_notice(Locale locale, int max_markers) {
  return {std::string(i18n::translate(locale, "markers.limitReached.title")),
          i18n::translate_with(locale, "markers.limitReached.body", {{"max", std::to_string(max_markers)}})};
}

void deliver_marker_notice(platform::Notifier& notifier, const Notice& notice) {
  DesktopPermission permission = notifier.permission();
  if (permission == DesktopPermission::NotDetermined) {
    // exchange returns the earlier value, so of several presses arriving together one sees false
    // and prompts. The others keep NotDetermined, fail may_post and drop their notice instead of
    // waiting for the answer.
    if (!marker_prompt_open.exchange(true)) {
      permission = notifier.request_permission();
      // Cleared once the request returns; if it stayed set, later presses could not prompt again
      // in this process.
      marker_prompt_open.store(false);
    }
  }
  if (!may_post(permission)) {
    spdlog::debug("Desktop notifications are off; marker not announced");
    return;
  }
  if (auto shown = notifier.show(notice.title, notice.body); !shown)
    spdlog::warn("Could not show the marker notification: {}", shown.error());
}

}  // namespace corvane::desktop::notifications
