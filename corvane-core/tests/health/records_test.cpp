// The health records as JSON, the settings file as the monitor loads and writes it, and one switch
// changed through the monitor.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "health/monitor.h"
#include "health/types.h"
#include "models/json_form.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::health {
namespace {

namespace fs = std::filesystem;
using corvane::testing::file_text;
using corvane::testing::put_file;
using corvane::testing::ScratchDir;

constexpr std::string_view kDefaultSettingsJson =
    R"({"enabled":false,"proxyStopped":true,"proxyUnresponsive":true,"systemProxyChanged":true,)"
    R"("localIpChanged":true,"networkChanged":true,"internetUnreachable":false,"desktopNotifications":false,)"
    R"("notifyRecovery":true})";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HealthRecordsTest, TheSettingsFileTable) {
  HealthSettings monitoring_on;
  monitoring_on.enabled = true;
  struct Case {
    std::string name;
    std::string file;
    HealthSettings expected;
    bool set_aside;
  };
  const std::vector<Case> cases{
      {"empty object: all defaults", "{}", {}, false},
      {"enabled alone", R"({"enabled": true})", monitoring_on, false},
      {"an unknown key is skipped", R"({"enabled": true, "theme": "dark"})", monitoring_on, false},
      {"a repeated key", R"({"enabled": true, "enabled": true})", {}, true},
      {"a text in place of a boolean", R"({"enabled": "yes"})", {}, true},
      {"not an object", R"([true])", {}, true},
      {"blank", "  \n", {}, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    put_file(dir.path() / "health_settings.json", c.file);
    corvane::testing::LogCapture log;
    HealthMonitor monitor;
    monitor.load(dir.path());
    const HealthSnapshot snapshot = monitor.snapshot();
    EXPECT_EQ(snapshot.settings, c.expected) << c.name;
    EXPECT_EQ(snapshot.revision, 0u) << c.name;  // loading is no visible change
    const auto names = names_in(dir.path());
    if (c.set_aside) {
      ASSERT_EQ(names.size(), 1u) << c.name;
      EXPECT_TRUE(names[0].starts_with("health_settings.json.corrupt-")) << c.name << ": " << names[0];
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"health_settings.json"}) << c.name;
    }
  }
}

TEST(HealthRecordsTest, SnapshotAndEventJsonHoldByteForByte) {
  HealthMonitor monitor;
  EXPECT_EQ(
      models::json_form::write_compact(monitor.snapshot()),
      fmt::format(R"({{"revision":0,"settings":{},"checkedAt":null,"activeIssues":[],"recentEvents":[],)"
                  R"("unavailableChecks":[],"systemProxySupported":true,"networkChangeSupported":true,)"
                  R"("desktopDeliveryFailed":false}})",
                  kDefaultSettingsJson));

  HealthEvent stopped = HealthEvent::make(HealthKind::ProxyStopped, false, 1704067200123);
  EXPECT_EQ(stopped.id.size(), 36u);
  EXPECT_NE(stopped.id, HealthEvent::make(HealthKind::ProxyStopped, false, 0).id);
  stopped.id = "0b7c6a52-5f0e-4a43-9d0a-1f1c3b0e9a11";
  EXPECT_EQ(models::json_form::write_compact(stopped),
            R"({"id":"0b7c6a52-5f0e-4a43-9d0a-1f1c3b0e9a11","kind":"proxyStopped","recovered":false,)"
            R"("detectedAt":1704067200123,"previousValue":null,"currentValue":null})");

  HealthSnapshot full;
  full.revision = 7;
  full.checked_at = 1704067230000;
  HealthEvent changed = stopped;
  changed.kind = HealthKind::LocalIpChanged;
  changed.previous_value = "192.168.1.20";
  full.active_issues = {stopped};
  full.recent_events = {changed};
  full.unavailable_checks = {HealthKind::NetworkChanged, HealthKind::InternetUnreachable};
  full.system_proxy_supported = false;
  full.desktop_delivery_failed = true;
  EXPECT_EQ(
      models::json_form::write_compact(full),
      fmt::format(
          R"({{"revision":7,"settings":{},"checkedAt":1704067230000,"activeIssues":[{}],)"
          R"("recentEvents":[{}],"unavailableChecks":["networkChanged","internetUnreachable"],)"
          R"("systemProxySupported":false,"networkChangeSupported":true,"desktopDeliveryFailed":true}})",
          kDefaultSettingsJson, models::json_form::write_compact(stopped),
          R"({"id":"0b7c6a52-5f0e-4a43-9d0a-1f1c3b0e9a11","kind":"localIpChanged","recovered":false,)"
          R"("detectedAt":1704067200123,"previousValue":"192.168.1.20","currentValue":null})"));
}

TEST(HealthRecordsTest, ASwitchIsNamedExactly) {
  EXPECT_EQ(read_health_setting(R"("notifyRecovery")"), HealthSetting::NotifyRecovery);
  EXPECT_EQ(read_health_setting(R"("enabled")"), HealthSetting::Enabled);
  auto refused = read_health_setting(R"("NotifyRecovery")");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("unknown variant `NotifyRecovery`"), std::string::npos) << refused.error();
  for (const auto name : models::json_form::EnumForm<HealthSetting>::kSpellings)
    EXPECT_NE(refused.error().find(fmt::format("`{}`", name)), std::string::npos) << refused.error();
}

TEST(HealthRecordsTest, ChangingASwitchWritesTheFileFirst) {
  ScratchDir dir;
  HealthMonitor monitor;
  auto changed = monitor.set_settings(dir.path(), HealthSetting::Enabled, true);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE(changed->settings.enabled);
  EXPECT_EQ(changed->revision, 1u);
  EXPECT_EQ(
      file_text(dir.path() / "health_settings.json"),
      "{\n  \"enabled\": true,\n  \"proxyStopped\": true,\n  \"proxyUnresponsive\": true,\n"
      "  \"systemProxyChanged\": true,\n  \"localIpChanged\": true,\n  \"networkChanged\": true,\n"
      "  \"internetUnreachable\": false,\n  \"desktopNotifications\": false,\n  \"notifyRecovery\": true\n}");
  // What was written reads back the same.
  HealthMonitor again;
  again.load(dir.path());
  EXPECT_EQ(again.snapshot().settings, changed->settings);

  // A data folder that is a file: the write fails, and nothing changes.
  const fs::path not_a_folder = dir.path() / "plain";
  put_file(not_a_folder, "x");
  const uint64_t generation = monitor.generation();
  auto refused = monitor.set_settings(not_a_folder, HealthSetting::InternetUnreachable, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to write network health settings: ")) << refused.error();
  EXPECT_EQ(monitor.snapshot(), *changed);
  EXPECT_EQ(monitor.generation(), generation);

  // A reset leaves the file alone and counts the revision on.
  monitor.reset();
  EXPECT_EQ(monitor.snapshot().revision, 2u);
  EXPECT_FALSE(monitor.snapshot().settings.enabled);
  EXPECT_NE(file_text(dir.path() / "health_settings.json").find("\"enabled\": true"), std::string::npos);
}

}  // namespace
}  // namespace corvane::health
