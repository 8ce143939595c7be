#pragma once
// The bodies of the traffic-session IPC commands. Each hands its arguments to the application
// state's operation of the same name and answers its value, or its message text unchanged; the
// dispatcher reads the arguments before and writes the answer as JSON after.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/exchange.h"
#include "models/request_summary.h"
#include "state/sessions/sessions.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::sessions {

template <class T>
using Answer = boost::asio::awaitable<std::expected<T, std::string>>;
using State = std::shared_ptr<state::AppState>;

Answer<std::vector<state::sessions::SessionSummary>> get_sessions(State state);
// "id": an entry id. Null when no entry has it.
Answer<std::optional<models::RequestDetails>> get_session_request_details(State state, std::string id);
Answer<state::sessions::SessionSummary> create_session(State state,
                                                       state::sessions::CreateSessionInput input);
Answer<state::sessions::SessionSummary> rename_session(State state, std::string id, std::string name);
// Null on success.
Answer<void> delete_session(State state, std::string id);
Answer<std::vector<state::sessions::SessionRequestSummary>> get_session_requests(State state,
                                                                                 std::string session_id);
Answer<std::optional<models::RequestDetailsPreview>> get_session_request_details_preview(
    State state, std::string id, std::optional<uint64_t> body_size_limit);
Answer<state::sessions::SessionSummary> start_session_recording(State state, std::string id,
                                                                state::sessions::RecordSessionInput input);
Answer<state::sessions::SessionSummary> stop_session_recording(State state, std::string id);

}  // namespace corvane::commands::sessions
