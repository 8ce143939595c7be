#pragma once
// The bodies of the request-marker commands: numbered marks 0 to 9 after the newest request.

#include <expected>
#include <memory>
#include <string>

#include "state/traffic/request_markers.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::markers {

using State = std::shared_ptr<state::AppState>;

state::RequestMarkersSnapshot get_request_markers(const State& state);
// The lowest free number; "At most 10 request markers can be added" when all are taken.
std::expected<state::RequestMarkersSnapshot, std::string> add_request_marker(const State& state);
// The snapshot after the removal; an unknown id answers it unchanged.
state::RequestMarkersSnapshot remove_request_marker(const State& state, const std::string& id);

}  // namespace corvane::commands::markers
