// Error tracking stays off and silent without a DSN or client, starts with its configuration, and
// sends contexts, fingerprints and breadcrumbs as given.
#include "telemetry/error_tracking.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace corvane::error_tracking {
namespace {

using corvane::testing::LogCapture;

struct RecordingClient : CrashReportClient {
  bool active = true;
  bool closed = false;
  std::vector<ReportEvent> events;
  std::string next_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  bool is_active() const override { return active; }
  std::string capture(const ReportEvent& event) override {
    events.push_back(event);
    return next_id;
  }
  bool flush(std::chrono::milliseconds) override { return false; }
  void close() override { closed = true; }
};

struct Started {
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::optional<CrashReportClientOptions> options;
  CrashReportClientFactory factory() {
    return [this](const CrashReportClientOptions& o) {
      options = o;
      return client;
    };
  }
};

ErrorTrackingConfig config_with(std::optional<std::string> dsn) {
  ErrorTrackingConfig config;
  config.dsn = std::move(dsn);
  config.environment = "production";
  config.release = "corvane@3.13.0";
  return config;
}

TEST(ErrorTrackingTest, WithoutAUsableDsnTheTrackerIsOffAndSilent) {
  struct Case {
    std::optional<std::string> dsn;
    std::string warning;
  };
  const Case cases[] = {
      {std::nullopt, "[CrashReportErrorTracker] No DSN provided"},
      {"", "[CrashReportErrorTracker] No DSN provided"},
      {"not a dsn", "[CrashReportErrorTracker] Failed to initialize - DSN may be invalid"},
      {"https://host/1", "[CrashReportErrorTracker] Failed to initialize - DSN may be invalid"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Started started;
    auto tracker = CrashReportErrorTracker::create(config_with(c.dsn), started.factory());
    EXPECT_FALSE(started.options.has_value());
    EXPECT_FALSE(log.find(spdlog::level::warn, c.warning).empty()) << c.warning;
    EXPECT_FALSE(tracker->is_enabled());
    EXPECT_EQ(tracker->capture_message("x", ErrorTrackingLevel::Error), std::nullopt);
    EXPECT_EQ(tracker->capture_error(ReportedError{{"boom"}}), std::nullopt);
    bool called = false;
    tracker->configure_scope([&](ErrorTrackerScope&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(tracker->flush(std::chrono::milliseconds(1)));
  }
}

TEST(ErrorTrackingTest, ThisBuildWithADsnButNoClientStaysOff) {
  LogCapture log;
  auto tracker = CrashReportErrorTracker::create(config_with("https://key@example.invalid/42"));
  EXPECT_FALSE(tracker->is_enabled());
  EXPECT_FALSE(log.find(spdlog::level::warn, "Failed to initialize - DSN may be invalid").empty());
}

TEST(ErrorTrackingTest, AClientThatIsNotActiveIsShutAtOnce) {
  Started started;
  started.client->active = false;
  auto tracker =
      CrashReportErrorTracker::create(config_with("https://key@example.invalid/42"), started.factory());
  EXPECT_FALSE(tracker->is_enabled());
  EXPECT_TRUE(started.client->closed);
}

TEST(ErrorTrackingTest, StartsTheClientWithTheConfigAndReportsThroughIt) {
  LogCapture log;
  Started started;
  auto tracker = CrashReportErrorTracker::create(
      config_with("https://pub:secret@o1.example.invalid:8443/api/7"), started.factory());
  ASSERT_TRUE(tracker->is_enabled());
  EXPECT_TRUE(log.contains(spdlog::level::info, "[CrashReportErrorTracker] Initialized successfully"));
  ASSERT_TRUE(started.options.has_value());
  EXPECT_EQ(started.options->dsn.public_key, "pub");
  EXPECT_EQ(started.options->dsn.host, "o1.example.invalid");
  EXPECT_EQ(started.options->dsn.port, 8443);
  EXPECT_EQ(started.options->dsn.project_id, "7");
  EXPECT_EQ(started.options->release, "corvane@3.13.0");
  EXPECT_EQ(started.options->sample_rate, 1.0f);

  EXPECT_EQ(tracker->capture_error(ReportedError{{"outer", "cause"}}), started.client->next_id);
  started.client->next_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(tracker->capture_message("nothing sent", ErrorTrackingLevel::Warning), std::nullopt);
  ASSERT_EQ(started.client->events.size(), 2u);
  EXPECT_EQ(started.client->events[0].error->chain, (std::vector<std::string>{"outer", "cause"}));
  EXPECT_EQ(started.client->events[1].level, ErrorTrackingLevel::Warning);
  tracker.reset();
  EXPECT_TRUE(started.client->closed);
}

TEST(ErrorTrackingTest, AContextLastsOneReportAndAnEmptyFingerprintKeepsTheDefault) {
  Started started;
  auto tracker = CrashReportErrorTracker::create(config_with("https://k@h.invalid/1"), started.factory());
  tracker->set_tag("mode", "desktop");
  ErrorContext context;
  context.tags = {{"area", "proxy"}};
  context.extras = {{"count", 3}};
  context.level = ErrorTrackingLevel::Fatal;
  tracker->capture_message_with_context("with", ErrorTrackingLevel::Error, context);
  tracker->capture_message("without", ErrorTrackingLevel::Info);
  const auto& events = started.client->events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].scope.tags,
            (std::map<std::string, std::string>{{"area", "proxy"}, {"mode", "desktop"}}));
  EXPECT_EQ(events[0].scope.extras.at("count"), 3);
  EXPECT_EQ(events[0].level, ErrorTrackingLevel::Fatal);
  EXPECT_TRUE(events[0].scope.fingerprint.empty());
  EXPECT_EQ(events[1].scope.tags, (std::map<std::string, std::string>{{"mode", "desktop"}}));
  EXPECT_TRUE(events[1].scope.extras.empty());
  EXPECT_EQ(events[1].level, ErrorTrackingLevel::Info);
}

TEST(ErrorTrackingTest, BreadcrumbDefaultsAndUserAddressesAreFilledAsSent) {
  Started started;
  auto tracker = CrashReportErrorTracker::create(config_with("https://k@h.invalid/1"), started.factory());
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  tracker->add_breadcrumb(
      {BreadcrumbCategory::custom("proxy.start"), "started", std::nullopt, std::nullopt, std::nullopt});
  tracker->configure_scope([](ErrorTrackerScope& scope) {
    scope.set_user(ErrorTrackingUser{"u1", std::nullopt, std::nullopt, "not an address", {{"kept", "here"}}});
    scope.set_fingerprint({"a", "b"});
  });
  tracker->capture_message("m", ErrorTrackingLevel::Error);
  tracker->set_user(ErrorTrackingUser{"u2", std::nullopt, std::nullopt, "::1", {}});
  tracker->capture_message("n", ErrorTrackingLevel::Error);
  const auto& events = started.client->events;
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].scope.breadcrumbs.size(), 1u);
  const auto& crumb = events[0].scope.breadcrumbs[0];
  EXPECT_EQ(crumb.category, "proxy.start");
  EXPECT_EQ(crumb.level, ErrorTrackingLevel::Info);
  EXPECT_GE(crumb.timestamp, before);
  ASSERT_TRUE(events[0].scope.user.has_value());
  EXPECT_EQ(events[0].scope.user->id, "u1");
  EXPECT_EQ(events[0].scope.user->ip_address, std::nullopt);
  EXPECT_EQ(events[0].scope.fingerprint, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(events[1].scope.user->ip_address, "::1");
}

}  // namespace
}  // namespace corvane::error_tracking
