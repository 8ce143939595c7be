// Feature flags: all off without a configuration, the front end's list, failures read as off, a
// slow client timed out once and never retried, and one client for concurrent first callers.
#include "telemetry/feature_flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::feature_flags {
namespace {

namespace asio = boost::asio;
using corvane::testing::LogCapture;
using corvane::testing::Runtime;

struct FakeClient : FeatureFlagClient {
  FlagMap flags;
  PayloadMap payloads;
  std::optional<std::string> failure;
  std::atomic<int> requests{0};
  asio::awaitable<std::expected<std::optional<FlagValue>, std::string>> get_flag(std::string key,
                                                                                 std::string) override {
    ++requests;
    if (failure) co_return std::unexpected(*failure);
    auto it = flags.find(key);
    if (it == flags.end()) co_return std::optional<FlagValue>();
    co_return std::optional<FlagValue>(it->second);
  }
  asio::awaitable<std::expected<std::pair<FlagMap, PayloadMap>, std::string>> get_all_flags_and_payloads(
      std::string) override {
    ++requests;
    if (failure) co_return std::unexpected(*failure);
    co_return std::pair{flags, payloads};
  }
};

const FeatureFlagConfig kConfig{std::string(47, 'k'), "https://eu.example.invalid"};

struct Factory {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::atomic<int> made{0};
  std::chrono::milliseconds delay{0};
  FeatureFlagClientFactory make() {
    return [this](const FeatureFlagConfig&) -> asio::awaitable<std::shared_ptr<FeatureFlagClient>> {
      ++made;
      if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return client;
    };
  }
};

TEST(FeatureFlagsTest, WithoutAConfigurationEverythingIsOffAndNothingIsAsked) {
  Runtime rt;
  LogCapture log;
  Factory factory;
  FeatureFlagService service(std::nullopt, "some-id", factory.make());
  EXPECT_EQ(service.distinct_id(), "");
  EXPECT_FALSE(rt.run(service.is_enabled("details-panel-toggle-position")));
  EXPECT_EQ(rt.run(get_feature_flags(service)), nlohmann::json::object());
  auto all = rt.run(service.try_get_all_flags_with_payloads());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->first.empty());
  EXPECT_TRUE(all->second.empty());
  EXPECT_EQ(factory.made, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(FeatureFlagsTest, TheFrontEndSeesOnlyItsListAndVariantsCountAsOn) {
  Runtime rt;
  Factory factory;
  factory.client->flags = {
      {"details-panel-toggle-position", std::string("left")}, {"secret-flag", true}, {"off-flag", false}};
  factory.client->payloads = {{"update_config", {{"url", "x"}}}};
  FeatureFlagService service(kConfig, "id", factory.make());
  EXPECT_EQ(rt.run(get_feature_flags(service)), nlohmann::json({{"details-panel-toggle-position", "left"}}));
  EXPECT_TRUE(rt.run(service.is_enabled("details-panel-toggle-position")));
  EXPECT_TRUE(rt.run(service.is_enabled("secret-flag")));
  EXPECT_FALSE(rt.run(service.is_enabled("off-flag")));
  EXPECT_FALSE(rt.run(service.is_enabled("unknown")));
  const int asked = factory.client->requests;
  EXPECT_FALSE(rt.run(check_feature_flag(service, "secret-flag")));
  EXPECT_EQ(factory.client->requests, asked);
  auto all = rt.run(service.try_get_all_flags_with_payloads());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->second.at("update_config"), nlohmann::json({{"url", "x"}}));
  EXPECT_EQ(factory.made, 1);
}

TEST(FeatureFlagsTest, FailuresReadAsOffOrEmptyExceptThePayloadRead) {
  Runtime rt;
  LogCapture log;
  Factory factory;
  factory.client->failure = "service unavailable";
  FeatureFlagService service(kConfig, "id", factory.make());
  EXPECT_FALSE(rt.run(service.is_enabled("details-panel-toggle-position")));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to check feature flag: service unavailable"));
  EXPECT_EQ(rt.run(get_feature_flags(service)), nlohmann::json::object());
  EXPECT_FALSE(log.find(spdlog::level::warn, "Failed to fetch feature flags from").empty());
  auto all = rt.run(service.try_get_all_flags_with_payloads());
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), "service unavailable");
}

TEST(FeatureFlagsTest, ASlowClientTimesOutOnceAndIsNeverTriedAgain) {
  Runtime rt;
  LogCapture log;
  Factory factory;
  factory.delay = std::chrono::milliseconds(300);
  factory.client->flags = {{"details-panel-toggle-position", true}};
  FeatureFlagService service(kConfig, "id", factory.make(), std::chrono::milliseconds(20));
  EXPECT_FALSE(rt.run(service.is_enabled("details-panel-toggle-position")));
  EXPECT_FALSE(log.find(spdlog::level::warn, "timed out").empty());
  EXPECT_FALSE(rt.run(service.is_enabled("details-panel-toggle-position")));
  EXPECT_EQ(factory.made, 1);
}

TEST(FeatureFlagsTest, ConcurrentFirstCallersShareOneClient) {
  Runtime rt(4);
  Factory factory;
  factory.delay = std::chrono::milliseconds(30);
  factory.client->flags = {{"details-panel-toggle-position", true}};
  FeatureFlagService service(kConfig, "id", factory.make());
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(
        asio::co_spawn(rt.io(), service.is_enabled("details-panel-toggle-position"), asio::use_future));
  for (auto& call : calls) EXPECT_TRUE(call.get());
  EXPECT_EQ(factory.made, 1);
}

}  // namespace
}  // namespace corvane::feature_flags
