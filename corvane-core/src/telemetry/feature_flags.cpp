// Remote feature flags, through a client of the outside service made once per process under a time-out.

#include "telemetry/feature_flags.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "corvane_telemetry_settings.h"
#include "network/deadline.h"
#include "network/fair_semaphore.h"

namespace corvane::feature_flags {
namespace {

// Answers flag questions through a client that is made on the first question and then kept in the
// service object. Each read goes through get_client, which returns the kept client or null when
// flags are off, and every failure on the way ends as false or an empty map with a warning, except
// in try_get_all_flags_with_payloads, which hands the error on. The two free functions at the end
// narrow this to the front-end list by an exact match on the key.
bool on_front_end_list(std::string_view key) {
  return std::ranges::find(kFrontEndFlags, key) != std::end(kFrontEndFlags);
}

}  // namespace

nlohmann::json flag_json(const FlagValue& value) {
  if (const bool* on = std::get_if<bool>(&value)) return *on;
  return std::get<std::string>(value);
}

FeatureFlagService::FeatureFlagService(std::optional<FeatureFlagConfig> config, std::string distinct_id,
                                       FeatureFlagClientFactory make_client,
                                       std::chrono::steady_clock::duration client_timeout)
    : distinct_id_(config ? std::move(distinct_id) : std::string()),
      config_(std::move(config)),
      make_client_(std::move(make_client)),
      client_timeout_(client_timeout),
      init_turn_(network::FairSemaphore::make(1)) {}

// filled_ is kept apart from client_ because a null client is also a final result: once set, later
// callers get null at once and nothing is tried again. mu_ is held only for short reads and
// writes, never across a co_await, since the coroutine may resume on another thread.
boost::asio::awaitable<std::shared_ptr<FeatureFlagClient>> FeatureFlagService::get_client() const {
  if (!config_) co_return nullptr;
  {
    std::lock_guard lock(mu_);
    if (filled_) co_return client_;
  }
  // One initialiser at a time; a caller cancelled while it waits or creates leaves the cell empty
  // (the permit goes back as the frame unwinds) and the next caller starts afresh.
  auto turn = init_turn_->acquire();
  network::SemaphorePermit permit = co_await std::move(turn);
  {
    // Looked at again because another caller may have filled the cell while this one waited for
    // the permit.
    std::lock_guard lock(mu_);
    if (filled_) co_return client_;
  }
  std::shared_ptr<FeatureFlagClient> made;
  if (make_client_) {
    auto creation = make_client_(*config_);
    auto timed = network::within(std::move(creation), client_timeout_);
    auto outcome = co_await std::move(timed);
    if (!outcome) {
      spdlog::warn("Feature flag service client initialisation timed out; flags stay off until restart");
    } else {
      made = std::move(*outcome);
    }
  } else {
    spdlog::warn("This build has no feature flag service client; flags stay off");
  }
  // The permit outlives this lock, so the next waiter finds the cell filled.
  std::lock_guard lock(mu_);
  filled_ = true;
  client_ = made;
  co_return made;
}

// A value of false gives false, while true or a variant such as "left" gives true. An unknown
// flag, a failed request and a missing client all give false.
boost::asio::awaitable<bool> FeatureFlagService::is_enabled(std::string key) const {
  auto getting = get_client();
  auto client = co_await std::move(getting);
  if (!client) co_return false;
  auto asked = client->get_flag(std::move(key), distinct_id_);
  auto value = co_await std::move(asked);
  if (!value) {
    spdlog::warn("Failed to check feature flag: {}", value.error());
    co_return false;
  }
  if (!value->has_value()) co_return false;
  if (const bool* on = std::get_if<bool>(&**value)) co_return *on;
  co_return true;  // a variant name means the flag is on
}

boost::asio::awaitable<std::expected<std::pair<FlagMap, PayloadMap>, std::string>>
FeatureFlagService::try_get_all_flags_with_payloads() const {
  auto getting = get_client();
  auto client = co_await std::move(getting);
  // Being switched off is a success with two empty maps; only a failing client gives an error.
  if (!client) co_return std::pair<FlagMap, PayloadMap>{};
  auto asked = client->get_all_flags_and_payloads(distinct_id_);
  co_return co_await std::move(asked);
}

boost::asio::awaitable<FlagMap> FeatureFlagService::get_all_flags() const {
  auto reading = try_get_all_flags_with_payloads();
  auto all = co_await std::move(reading);
  if (!all) {
    spdlog::warn("Failed to fetch feature flags from the feature flag service: {}", all.error());
    co_return FlagMap{};
  }
  co_return std::move(all->first);
}

std::optional<FeatureFlagConfig> build_feature_flag_config() {
  FeatureFlagConfig config{CORVANE_FEATURE_FLAG_PROJECT_KEY, CORVANE_FEATURE_FLAG_ENDPOINT};
  if (config.project_key.empty() || config.endpoint.empty()) return std::nullopt;
  return config;
}

boost::asio::awaitable<nlohmann::json> get_feature_flags(const FeatureFlagService& service) {
  auto reading = service.get_all_flags();
  auto flags = co_await std::move(reading);
  nlohmann::json out = nlohmann::json::object();
  // The loop runs over what the service reported, so a listed flag it left out is absent from the
  // object, not false.
  for (const auto& [key, value] : flags)
    if (on_front_end_list(key)) out[key] = flag_json(value);
  co_return out;
}

boost::asio::awaitable<bool> check_feature_flag(const FeatureFlagService& service, std::string key) {
  if (!on_front_end_list(key)) co_return false;
  auto asking = service.is_enabled(std::move(key));
  co_return co_await std::move(asking);
}

}  // namespace corvane::feature_flags
