// libnotify behind the Notifier interface.

#include "platform/libnotify_notifier.h"

#include <libnotify/notify.h>

#include <mutex>

namespace corvane::desktop_platform {

namespace {
// Posts desktop notifications through libnotify, which is initialised on first use rather than at
// construction. Showing one goes through the permission check first, and that check initialises
// the library and then asks for a live server, so the answer is fresh for each notification.
std::mutex init_mu;
}

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

bool LibnotifyNotifier::ready() {
  std::lock_guard lock(init_mu);
  // Initialisation is global to the process, so one lock serves all instances and keeps two
  // threads from both finding it undone. Once the library is initialised, app_name_ of a later
  // instance is not applied.
  return notify_is_initted() || notify_init(app_name_.c_str());
}

platform::DesktopPermission LibnotifyNotifier::permission() {
  if (!ready()) return platform::DesktopPermission::Unsupported;
  // Asks the server over the bus: fails at once when no server owns the name and none can be started.
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  bool running = notify_get_server_info(&name, &vendor, &version, &spec);
  // g_free accepts null, so a failed query that left these unset needs no check.
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  return running ? platform::DesktopPermission::Granted : platform::DesktopPermission::Unsupported;
}

// Linux never asks the user.
platform::DesktopPermission LibnotifyNotifier::request_permission() {
  return permission();
}

std::expected<void, std::string> LibnotifyNotifier::show(const std::string& title, const std::string& body) {
  if (permission() != platform::DesktopPermission::Granted)
    return std::unexpected(std::string("No notification server is running on the session bus"));
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return {};
  // The message is copied because freeing the error frees it too.
  std::string text = error ? error->message : "The notification server refused the notification";
  if (error) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace corvane::desktop_platform
