// The bodies of the diff commands.

#include "commands/diff.h"

#include "state/app_state_services.h"
#include "state/traffic/app_state_traffic.h"

namespace corvane::commands::diff {

namespace {

state::AppStateServices& services(const State& state) {
  return state::part_of<state::AppStateServices>(*state);
}
state::AppStateTraffic& captured(const State& state) {
  return state::part_of<state::AppStateTraffic>(*state);
}

}  // namespace

using state::DiffPoolError;

state::DiffPoolSnapshot get_diff_pool(const State& state) {
  return services(state).diff_pool().get_diff_pool();
}

std::expected<state::DiffPoolSnapshot, DiffPoolError> update_diff_pool(const State& state,
                                                                       const state::DiffPoolAction& action) {
  return services(state).diff_pool().update_diff_pool(action);
}

boost::asio::awaitable<std::expected<state::DiffPoolSnapshot, DiffPoolError>> add_to_diff(
    State state, std::string id, models::RequestOrigin origin) {
  // The lookup may wait for a database: the pool's lock is taken only after it.
  auto lookup = captured(state).get_request_details_by_origin(id, origin);
  auto details = co_await std::move(lookup);
  if (!details)
    co_return std::unexpected(DiffPoolError{DiffPoolError::Kind::LoadFailed, std::move(details.error())});
  if (!*details) co_return std::unexpected(DiffPoolError{DiffPoolError::Kind::RequestNotFound, {}});
  state::DiffOriginKey key{std::move(id), (*details)->capture_sequence, origin};
  co_return services(state).diff_pool().add_to_diff(std::move(key), std::move(**details));
}

std::optional<models::RequestDetailsPreview> get_diff_entry_details(const State& state, const std::string& id,
                                                                    uint64_t body_size_limit) {
  return services(state).diff_pool().get_diff_entry_details(id, body_size_limit);
}

}  // namespace corvane::commands::diff
