#pragma once
// Remote feature flags, through a client of the outside service made once per process under a
// time-out. No client ships with this build and its settings are empty, so the service is off:
// every flag reads false and every list is empty, with no request made.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::network {
class FairSemaphore;
}

namespace corvane::feature_flags {

struct FeatureFlagConfig {
  std::string project_key;
  std::string endpoint;  // scheme and host
};

// A flag is on or off, or names the variant it selects; JSON without a tag.
using FlagValue = std::variant<bool, std::string>;
nlohmann::json flag_json(const FlagValue& value);

using FlagMap = std::map<std::string, FlagValue>;
using PayloadMap = std::map<std::string, nlohmann::json>;

// The flags the front end may see.
inline constexpr std::string_view kFrontEndFlags[] = {"details-panel-toggle-position"};

class FeatureFlagClient {
 public:
  virtual ~FeatureFlagClient() = default;
  // The flag's value for the id; none for a flag the service does not know.
  virtual boost::asio::awaitable<std::expected<std::optional<FlagValue>, std::string>> get_flag(
      std::string key, std::string distinct_id) = 0;
  virtual boost::asio::awaitable<std::expected<std::pair<FlagMap, PayloadMap>, std::string>>
  get_all_flags_and_payloads(std::string distinct_id) = 0;
};

// Makes the client; null when none can be made.
using FeatureFlagClientFactory =
    std::function<boost::asio::awaitable<std::shared_ptr<FeatureFlagClient>>(const FeatureFlagConfig&)>;

class FeatureFlagService {
 public:
  static constexpr std::chrono::seconds kClientTimeout{5};

  // Without a configuration the id is dropped and the service stays off.
  FeatureFlagService(std::optional<FeatureFlagConfig> config, std::string distinct_id,
                     FeatureFlagClientFactory make_client = {},
                     std::chrono::steady_clock::duration client_timeout = kClientTimeout);

  const std::string& distinct_id() const { return distinct_id_; }
  bool configured() const { return config_.has_value(); }

  boost::asio::awaitable<bool> is_enabled(std::string key) const;
  boost::asio::awaitable<FlagMap> get_all_flags() const;
  boost::asio::awaitable<std::expected<std::pair<FlagMap, PayloadMap>, std::string>>
  try_get_all_flags_with_payloads() const;

 private:
  boost::asio::awaitable<std::shared_ptr<FeatureFlagClient>> get_client() const;

  std::string distinct_id_;
  std::optional<FeatureFlagConfig> config_;
  FeatureFlagClientFactory make_client_;
  std::chrono::steady_clock::duration client_timeout_;
  // The client cell: empty until filled once, with a client or with the mark that there is none.
  std::shared_ptr<network::FairSemaphore> init_turn_;
  mutable std::mutex mu_;
  mutable bool filled_ = false;
  mutable std::shared_ptr<FeatureFlagClient> client_;
};

// The build's configuration: none unless both settings are there.
std::optional<FeatureFlagConfig> build_feature_flag_config();

// `get_feature_flags`: every flag of the front-end list the service reports, as a JSON object.
boost::asio::awaitable<nlohmann::json> get_feature_flags(const FeatureFlagService& service);
// `check_feature_flag`: false without asking for a key outside the front-end list.
boost::asio::awaitable<bool> check_feature_flag(const FeatureFlagService& service, std::string key);

}  // namespace corvane::feature_flags
