#pragma once
// The monitors of the default GDK display, in physical pixels. Call on the GTK main thread.

#include "platform/monitors.h"

namespace corvane::desktop_platform {

class GdkMonitorSource : public platform::MonitorSource {
 public:
  std::expected<std::vector<platform::MonitorRect>, std::string> monitors() override;
};

}  // namespace corvane::desktop_platform
