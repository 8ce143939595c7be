// The bodies of the traffic-session IPC commands.

#include "commands/sessions.h"

#include "state/sessions/app_state_sessions.h"

namespace corvane::commands::sessions {

namespace {

state::AppStateSessions& recorded(const State& state) {
  return state::part_of<state::AppStateSessions>(*state);
}

}  // namespace

using state::sessions::SessionSummary;

Answer<std::vector<SessionSummary>> get_sessions(State state) {
  co_return co_await recorded(state).get_sessions();
}

Answer<std::optional<models::RequestDetails>> get_session_request_details(State state, std::string id) {
  co_return co_await recorded(state).get_session_request_details(std::move(id));
}

Answer<SessionSummary> create_session(State state, state::sessions::CreateSessionInput input) {
  co_return co_await recorded(state).create_session(std::move(input));
}

Answer<SessionSummary> rename_session(State state, std::string id, std::string name) {
  co_return co_await recorded(state).rename_session(std::move(id), std::move(name));
}

Answer<void> delete_session(State state, std::string id) {
  co_return co_await recorded(state).delete_session(std::move(id));
}

Answer<std::vector<state::sessions::SessionRequestSummary>> get_session_requests(State state,
                                                                                 std::string session_id) {
  co_return co_await recorded(state).get_session_requests(std::move(session_id));
}

Answer<std::optional<models::RequestDetailsPreview>> get_session_request_details_preview(
    State state, std::string id, std::optional<uint64_t> body_size_limit) {
  co_return co_await recorded(state).get_session_request_details_preview(std::move(id), body_size_limit);
}

Answer<SessionSummary> start_session_recording(State state, std::string id,
                                               state::sessions::RecordSessionInput input) {
  co_return co_await recorded(state).start_session_recording(std::move(id), std::move(input));
}

Answer<SessionSummary> stop_session_recording(State state, std::string id) {
  co_return co_await recorded(state).stop_session_recording(std::move(id));
}

}  // namespace corvane::commands::sessions
