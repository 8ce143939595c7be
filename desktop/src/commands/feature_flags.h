#pragma once
// The bodies of the feature-flag and analytics-identity commands. The front end may ask about one
// flag only; every other key reads false without asking the service.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "models/json_form.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::feature_flags {

using State = std::shared_ptr<state::AppState>;

inline constexpr std::string_view kAllowedFlag = "details-panel-toggle-position";

// The service's answer for the one allowed key (false when it cannot answer); false for any other.
boost::asio::awaitable<bool> check_feature_flag(State state, std::string key);

struct AnalyticsIdentity {
  std::string distinct_id;
  bool internal = false;  // "analytics_internal" is a regular file in the data directory

  static constexpr std::string_view kName = "AnalyticsIdentity";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"distinctId"}, self.distinct_id);
    visit(models::json_form::Field{"internal"}, self.internal);
  }
  bool operator==(const AnalyticsIdentity&) const = default;
};

// The marker file is looked at on every call.
AnalyticsIdentity get_analytics_identity(const State& state);

}  // namespace corvane::commands::feature_flags
