// The bodies of the request-marker commands.

#include "commands/markers.h"

#include "state/app_state_services.h"

namespace corvane::commands::markers {

namespace {

// Each command fetches the services part of the application state through this one helper and
// forwards to the request markers held there, so no marker data is kept here.
state::AppStateServices& services(const State& state) {
  return state::part_of<state::AppStateServices>(*state);
}

}  // namespace

state::RequestMarkersSnapshot get_request_markers(const State& state) {
  return services(state).request_markers().get_request_markers();
}

std::expected<state::RequestMarkersSnapshot, std::string> add_request_marker(const State& state) {
  auto added = services(state).request_markers().add_request_marker();
  // Only the message text goes on to the caller; the error's own type ends here.
  if (!added) return std::unexpected(added.error().message());
  return std::move(*added);
}

state::RequestMarkersSnapshot remove_request_marker(const State& state, const std::string& id) {
  return services(state).request_markers().remove_request_marker(id);
}

}  // namespace corvane::commands::markers
