#pragma once
// What a press of the marker shortcut (or the tray's add-marker item) does: add a marker to the live
// request list, and tell a user who is not looking at the window.

#include "base/blocking_pool.h"
#include "desktop/i18n.h"
#include "platform/notifier.h"
#include "state/traffic/request_markers.h"

namespace corvane::desktop::marker_trigger {

// No notice for a marker added while the main window has the focus; the limit is always announced.
// The notice is posted on `pool`; the caller does not wait.
void add_marker(state::RequestMarkers& markers, Locale locale, bool main_window_focused,
                std::shared_ptr<platform::Notifier> notifier,
                base::BlockingPool& pool = base::blocking_pool());

}  // namespace corvane::desktop::marker_trigger
