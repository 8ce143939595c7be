// Health, test and marker notifications on the recording notifier.

#include "desktop/notifications.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop/marker_trigger.h"
#include "state/events.h"
#include "state/recording_event_sink.h"
#include "state/traffic/traffic_store.h"
#include "support/log_capture.h"

namespace corvane::desktop::notifications {
namespace {

using platform::DesktopPermission;
using platform::PostedNotification;
using platform::RecordingNotifier;

// A recovery keeps the title of the problem behind a translated prefix, but swaps the body for a
// general text.
TEST(HealthNotice, TextsByKindAndRecovery) {
  EXPECT_EQ(
      health_notice(Locale::English, health::HealthKind::ProxyStopped, false),
      (Notice{"Proxy stopped unexpectedly",
              "The proxy listener ended without a stop request. Restart the proxy from the toolbar; if it "
              "happens again, inspect the application logs."}));
  EXPECT_EQ(health_notice(Locale::English, health::HealthKind::ProxyStopped, true),
            (Notice{"Recovered \u2014 Proxy stopped unexpectedly",
                    "This check is passing again. Open Settings \u2192 Network health for details."}));
  EXPECT_EQ(health_notice(Locale::French, health::HealthKind::LocalIpChanged, true).title,
            "R\u00e9tabli \u2014 Adresse IP locale modifi\u00e9e");
  // Every kind has its own texts in both languages (no key falls back to its id).
  for (Locale locale : {Locale(Locale::English), Locale(Locale::French)})
    for (health::HealthKind kind : health::kHealthKinds) {
      Notice notice = health_notice(locale, kind, false);
      EXPECT_EQ(notice.title.find("health."), std::string::npos);
      EXPECT_EQ(notice.body.find("health."), std::string::npos);
    }
}

// Unsupported counts as allowed because there is no permission to ask for. NotDetermined is
// refused: a health event does not prompt the user, whereas a marker notice does.
TEST(ShowHealthEvent, NeedsPermissionOrNoneToAskFor) {
  const auto event = health::HealthEvent::make(health::HealthKind::InternetUnreachable, false, 0);
  struct Case {
    DesktopPermission permission;
    bool posted;
  };
  for (Case c : {Case{DesktopPermission::Granted, true}, Case{DesktopPermission::Unsupported, true},
                 Case{DesktopPermission::Denied, false}, Case{DesktopPermission::NotDetermined, false}}) {
    // A fresh notifier for each case keeps the posted count at 0 or 1.
    RecordingNotifier notifier(c.permission);
    auto shown = show_health_event(notifier, Locale::English, event);
    EXPECT_EQ(shown.has_value(), c.posted) << platform::permission_json(c.permission);
    if (!c.posted) {
      // The error may be read only in this branch, since calling error() on an expected that holds
      // a value is undefined behaviour.
      EXPECT_EQ(shown.error(), "Notification permission is not granted");
    }
    EXPECT_EQ(notifier.posted().size(), c.posted ? 1u : 0u);
  }
  // Here the post is really attempted, so the caller gets the notifier's own message unchanged and
  // not the permission text.
  RecordingNotifier no_server(DesktopPermission::Unsupported);
  no_server.fail_posts_with("No notification server is running on the session bus");
  EXPECT_EQ(show_health_event(no_server, Locale::English, event),
            std::unexpected(std::string("No notification server is running on the session bus")));
}

// Permission is denied from the start, so the first two answers show that the settings are checked
// before it.
TEST(SendTestNotification, NeedsTheSettingsThenThePermission) {
  health::HealthSettings settings;
  RecordingNotifier notifier(DesktopPermission::Denied);
  EXPECT_EQ(send_test_notification(notifier, Locale::English, settings),
            std::unexpected(std::string("Enable desktop health notifications first")));
  // Switching on health checks alone gives the same message, because desktop notifications have
  // their own flag and both are needed.
  settings.enabled = true;
  EXPECT_EQ(send_test_notification(notifier, Locale::English, settings),
            std::unexpected(std::string("Enable desktop health notifications first")));
  settings.desktop_notifications = true;
  EXPECT_EQ(send_test_notification(notifier, Locale::English, settings),
            std::unexpected(std::string("Allow Corvane notifications in System Settings first")));
  notifier.set_permission(DesktopPermission::Granted);
  ASSERT_TRUE(send_test_notification(notifier, Locale::French, settings));
  // One entry after four calls also shows that the three refused calls posted nothing.
  EXPECT_EQ(notifier.posted(), (std::vector<PostedNotification>{
                                   {"\u00c9tat du r\u00e9seau Corvane",
                                    "Les notifications syst\u00e8me fonctionnent. Les alertes r\u00e9seau "
                                    "s\u00e9lectionn\u00e9es appara\u00eetront ici."}}));
}

TEST(DeliverMarkerNotice, AsksOnceWhenNeverAskedAndRespectsARefusal) {
  const Notice notice = marker_added_notice(Locale::English, 4);
  EXPECT_EQ(notice, (Notice{"Marker 4 added", "Corvane marked this point in the request list."}));

  // A state of NotDetermined leads to one request, and the notice is posted in the same call once
  // that is granted.
  RecordingNotifier asked(DesktopPermission::NotDetermined);
  deliver_marker_notice(asked, notice);
  EXPECT_EQ(asked.requests(), 1);
  EXPECT_EQ(asked.posted().size(), 1u);

  RecordingNotifier refused(DesktopPermission::NotDetermined);
  // The answer has to be set before delivery, as the request is made inside the call.
  refused.answer_requests_with(DesktopPermission::Denied);
  testing::LogCapture logs;
  deliver_marker_notice(refused, notice);
  EXPECT_TRUE(refused.posted().empty());
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "Desktop notifications are off; marker not announced"));

  // With permission granted, delivery goes straight to the post, so the failure comes from there.
  // It ends up in the log as a warning, while a refusal by the user is logged only at debug level.
  RecordingNotifier failing(DesktopPermission::Granted);
  failing.fail_posts_with("server gone");
  deliver_marker_notice(failing, notice);
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Could not show the marker notification: server gone"));
}

// Members are built from top to bottom and destroyed in reverse. The clock and events therefore
// exist before the markers take them, and the pool, declared last, goes first while the notifier
// is still there.
struct MarkerPress : ::testing::Test {
  MarkerPress() { events.connect(sink); }
  base::ManualClock clock;
  std::shared_ptr<state::RecordingEventSink> sink = std::make_shared<state::RecordingEventSink>();
  state::Events events;
  state::RequestMarkers markers{events, clock, [] { return std::uint64_t{0}; }};
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  // One worker runs the notices in the order of the presses, which the indexed checks in the test
  // rely on.
  base::ThreadBlockingPool pool{1};

  // Delivery runs on the pool, so the returned list may not yet hold the notice of this press.
  // Join the pool before relying on it.
  std::vector<PostedNotification> press(bool focused, Locale locale = Locale::English) {
    marker_trigger::add_marker(markers, locale, focused, notifier, pool);
    return notifier->posted();
  }
};

TEST_F(MarkerPress, NotifiesUnlessTheWindowHasFocusAndAtTheLimitAlways) {
  press(true);  // marker 0, seen in the window
  EXPECT_EQ(markers.get_request_markers().markers.size(), 1u);
  // Nine presses without focus take numbers 1 to 9. With marker 0 that fills all ten places.
  for (int i = 1; i < 10; ++i) press(false);
  testing::LogCapture logs;
  press(true);  // the eleventh: all numbers taken
  pool.join();  // runs what was posted, then stops
  auto posted = notifier->posted();
  // Nine added notices plus one for the limit make ten; the focused first press posted none. The
  // assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(posted.size(), 10u);
  EXPECT_EQ(posted[0].title, "Marker 1 added");
  EXPECT_EQ(posted[8].title, "Marker 9 added");
  EXPECT_EQ(posted[9],
            (PostedNotification{"Marker not added",
                                "All 10 markers are in use. Remove one in Corvane to add another."}));
  // The refused press left the stored markers as they were.
  EXPECT_EQ(markers.get_request_markers().markers.size(), 10u);
  EXPECT_EQ(logs.find(spdlog::level::info, "Marker not added from outside the window: ").size(), 1u);
}

}  // namespace
}  // namespace corvane::desktop::notifications
