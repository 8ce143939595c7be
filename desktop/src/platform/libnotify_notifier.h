#pragma once
// Desktop notifications through libnotify: a notification server on the session bus is all the
// permission Linux has, so a running one reads as granted and none as unsupported.

#include <string>

#include "platform/notifier.h"

namespace corvane::desktop_platform {

class LibnotifyNotifier : public platform::Notifier {
 public:
  // `app_name` is the identity notifications are posted under.
  explicit LibnotifyNotifier(std::string app_name = "com.halvik.corvane");
  platform::DesktopPermission permission() override;
  platform::DesktopPermission request_permission() override;
  std::expected<void, std::string> show(const std::string& title, const std::string& body) override;

 private:
  bool ready();
  std::string app_name_;
};

}  // namespace corvane::desktop_platform
