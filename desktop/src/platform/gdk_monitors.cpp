// GdkMonitor behind the MonitorSource interface.

#include "platform/gdk_monitors.h"

#include <gdk/gdk.h>

namespace corvane::desktop_platform {

std::expected<std::vector<platform::MonitorRect>, std::string> GdkMonitorSource::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display is open"));
  std::vector<platform::MonitorRect> out;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // GDK gives logical pixels; the stored geometry is physical.
    int scale = gdk_monitor_get_scale_factor(monitor);
    out.push_back({area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                   static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)});
  }
  return out;
}

}  // namespace corvane::desktop_platform
