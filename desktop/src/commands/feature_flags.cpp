// The bodies of the feature-flag and analytics-identity commands.

#include "commands/feature_flags.h"

#include "state/app_state_services.h"
#include "telemetry/analytics_identity.h"
#include "telemetry/feature_flags.h"

namespace corvane::commands::feature_flags {

namespace {

state::AppStateServices& services(const State& state) {
  return state::part_of<state::AppStateServices>(*state);
}

}  // namespace

boost::asio::awaitable<bool> check_feature_flag(State state, std::string key) {
  if (key != kAllowedFlag) co_return false;
  auto asking = services(state).feature_flags().is_enabled(std::move(key));
  co_return co_await std::move(asking);
}

AnalyticsIdentity get_analytics_identity(const State& state) {
  return {services(state).analytics_distinct_id(),
          analytics::identity::is_internal_install(services(state).data_dir())};
}

}  // namespace corvane::commands::feature_flags
