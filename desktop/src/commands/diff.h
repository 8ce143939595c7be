#pragma once
// The bodies of the diff commands: the pool of exchanges set aside for comparison and its two
// sides. Failures are the pool's own error objects.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "models/exchange.h"
#include "models/request_summary.h"
#include "state/traffic/diff_pool.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::diff {

using State = std::shared_ptr<state::AppState>;

state::DiffPoolSnapshot get_diff_pool(const State& state);
// Announces "diff:updated" when the action changed the pool.
std::expected<state::DiffPoolSnapshot, state::DiffPoolError> update_diff_pool(
    const State& state, const state::DiffPoolAction& action);
// Loads the exchange from its store, then adds it (or refreshes the entry of the same capture).
boost::asio::awaitable<std::expected<state::DiffPoolSnapshot, state::DiffPoolError>> add_to_diff(
    State state, std::string id, models::RequestOrigin origin);
// Null for an id the pool does not hold.
std::optional<models::RequestDetailsPreview> get_diff_entry_details(const State& state, const std::string& id,
                                                                    uint64_t body_size_limit);

}  // namespace corvane::commands::diff
