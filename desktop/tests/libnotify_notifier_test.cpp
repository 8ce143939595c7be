// libnotify where no notification server can answer: unsupported, and posting says why.

#include "platform/libnotify_notifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/files.h"

namespace corvane::desktop_platform {
namespace {

TEST(LibnotifyNotifier, NoServerOnTheBusIsUnsupportedWithAClearPostingError) {
  testing::ScratchDir dir;
  // A bus address nobody listens on: the same answer as a session without a notification server.
  std::string address = "unix:path=" + (dir / "no-bus").string();
  const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string previous = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  LibnotifyNotifier notifier;
  EXPECT_EQ(notifier.permission(), platform::DesktopPermission::Unsupported);
  EXPECT_EQ(notifier.request_permission(), platform::DesktopPermission::Unsupported);
  EXPECT_EQ(notifier.show("Marker 1 added", "Corvane marked this point in the request list."),
            std::unexpected(std::string("No notification server is running on the session bus")));
  if (saved)
    setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace corvane::desktop_platform
