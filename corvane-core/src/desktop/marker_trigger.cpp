// Adding a marker from outside the window.

#include "desktop/marker_trigger.h"

#include <spdlog/spdlog.h>

#include "desktop/notifications.h"

namespace corvane::desktop::marker_trigger {

// Tries to add a marker, picks the notice that fits the outcome and hands its delivery to the
// pool.
void add_marker(state::RequestMarkers& markers, Locale locale, bool main_window_focused,
                std::shared_ptr<platform::Notifier> notifier, base::BlockingPool& pool) {
  notifications::Notice notice;
  auto added = markers.add_request_marker();
  if (!added) {
    spdlog::info("Marker not added from outside the window: {}", added.error().message());
    notice = notifications::marker_limit_notice(locale, static_cast<int>(state::kMaxRequestMarkers));
  } else {
    // Returns only on the success path, so focus does not silence the limit notice. The empty test
    // also protects back() below.
    if (main_window_focused || added->markers.empty()) return;
    notice = notifications::marker_added_notice(locale, static_cast<int>(added->markers.back().number));
  }
  if (!notifier) return;
  // The task owns the notifier reference and the notice, because it may run after this function
  // has returned.
  pool.post([notifier = std::move(notifier), notice = std::move(notice)] {
    notifications::deliver_marker_notice(*notifier, notice);
  });
}

}  // namespace corvane::desktop::marker_trigger
