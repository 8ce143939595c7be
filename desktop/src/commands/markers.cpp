// The bodies of the request-marker commands.

#include "commands/markers.h"

#include "state/app_state.h"

namespace corvane::commands::markers {

state::RequestMarkersSnapshot get_request_markers(const State& state) {
  return state->request_markers().get_request_markers();
}

std::expected<state::RequestMarkersSnapshot, std::string> add_request_marker(const State& state) {
  auto added = state->request_markers().add_request_marker();
  if (!added) return std::unexpected(added.error().message());
  return std::move(*added);
}

state::RequestMarkersSnapshot remove_request_marker(const State& state, const std::string& id) {
  return state->request_markers().remove_request_marker(id);
}

}  // namespace corvane::commands::markers
