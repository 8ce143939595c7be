// The feature-flag and analytics-identity command bodies over a real application state: one flag
// reaches the service, every other key reads false without a request, and the identity follows the
// marker file at every call.
#include "commands/feature_flags.h"

#include <gtest/gtest.h>

#include <atomic>

#include "command_state.h"
#include "telemetry/analytics_identity.h"
#include "telemetry/feature_flags.h"

namespace corvane::commands::feature_flags {
namespace {

namespace ff = corvane::feature_flags;
using nlohmann::json;
using testing::as_json;

// Counts the requests that reach it. A key other than the allowed one would read false here too,
// so the count, not the value, shows that a key was stopped before the client.
struct FakeClient final : ff::FeatureFlagClient {
  std::atomic<int> requests{0};
  boost::asio::awaitable<std::expected<std::optional<ff::FlagValue>, std::string>> get_flag(
      std::string key, std::string) override {
    ++requests;
    co_return std::optional<ff::FlagValue>(key == kAllowedFlag);
  }
  boost::asio::awaitable<std::expected<std::pair<ff::FlagMap, ff::PayloadMap>, std::string>>
  get_all_flags_and_payloads(std::string) override {
    ++requests;
    co_return std::pair<ff::FlagMap, ff::PayloadMap>{};
  }
};

class FeatureFlagCommandsTest : public testing::CommandState {
 protected:
  FeatureFlagCommandsTest() {
    build([this](state::AppStateOptions& options) {
      // The factory hands out client_ whatever the configuration says, so nothing is sent to the
      // address in it; names under .invalid never resolve.
      options.feature_flags = std::make_shared<ff::FeatureFlagService>(
          ff::FeatureFlagConfig{"project-key", "https://flags.invalid"},
          "3f1e0d8c-5a4b-4c2d-9e8f-7a6b5c4d3e2f",
          [client = client_](const ff::FeatureFlagConfig&)
              -> boost::asio::awaitable<std::shared_ptr<ff::FeatureFlagClient>> { co_return client; });
    });
  }
  // Initialised before the constructor body runs, so the factory captures a filled pointer and the
  // test reads the same counter the service raises.
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

TEST_F(FeatureFlagCommandsTest, OnlyTheAllowedFlagReachesTheService) {
  EXPECT_TRUE(run(check_feature_flag(state_, "details-panel-toggle-position")));
  EXPECT_EQ(client_->requests, 1);
  // Wrong case, a trailing space, an unrelated key and the empty key: the match is exact, with no
  // trimming or folding.
  for (const char* other : {"Details-Panel-Toggle-Position", "details-panel-toggle-position ", "beta", ""})
    EXPECT_FALSE(run(check_feature_flag(state_, other))) << other;
  EXPECT_EQ(client_->requests, 1);
}

TEST_F(FeatureFlagCommandsTest, TheIdentityKeepsItsIdAndFollowsTheMarkerFile) {
  const auto first = get_analytics_identity(state_);
  EXPECT_EQ(as_json(first), json({{"distinctId", state_->analytics_distinct_id()}, {"internal", false}}));
  // Position 0 means the file begins with the id; text after it, such as a line end, is allowed.
  EXPECT_EQ(corvane::testing::file_text(data_dir() / "analytics_distinct_id.txt").find(first.distinct_id),
            0u);

  const auto marker = data_dir() / "analytics_internal";
  // A folder of the marker's name does not count as the marker.
  std::filesystem::create_directory(marker);
  EXPECT_FALSE(get_analytics_identity(state_).internal);
  std::filesystem::remove(marker);
  // An empty file is enough, since its presence decides and not its content.
  corvane::testing::put_file(marker, "");
  const auto internal = get_analytics_identity(state_);
  EXPECT_TRUE(internal.internal);
  EXPECT_EQ(internal.distinct_id, first.distinct_id);
  std::filesystem::remove(marker);
  EXPECT_FALSE(get_analytics_identity(state_).internal);
}

}  // namespace
}  // namespace corvane::commands::feature_flags
