/*
 * Declares the coroutines that carry an agent's calls to the sessions held by AppState, with the
 * texts that describe the tools to the agent. Each coroutine turns its input record into engine
 * arguments, awaits the engine and packs the result, or the error text, into an output record. IDs
 * link the calls: list and create give the session ID that the session calls take, while
 * list_requests gives the entry IDs that get_request and get_response take. The privacy setting of
 * the shared state decides how much of URLs, query scopes and stored exchanges is shown.
 */
#pragma once
// The ten traffic-session tools over the engine's session operations: the same validation, locks,
// announcements and database work as the Sessions list of the user interface.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tools/traffic/traffic_log.h"
#include "mcp/tools/traffic_sessions/types.h"

namespace corvane::state {
// A forward declaration is enough here, because the declarations below name AppState only inside a
// shared_ptr. The source file includes the full definition.
class AppState;
}

namespace corvane::mcp::tools::traffic_sessions {

// These texts are written by hand and spell out tool names, JSON keys and limits, so a rename or a
// changed limit elsewhere does not reach them by itself.
inline constexpr std::string_view kListDescription =
    "List traffic sessions, newest first: the named, persistent request collections the app's Sessions list "
    "shows, each with its scope, request count, and whether it is recording. Not the capture sessions of "
    "corvane_session_*, which only tag the live log.";
inline constexpr std::string_view kCreateDescription =
    "Create a traffic session: a named, persistent copy of captured exchanges that outlives the traffic log "
    "and exports as HAR. scope picks what it collects and capture whether it copies the requests captured so "
    "far, records new ones, or both. A recording runs until corvane_trafficSessions_stopRecording, "
    "stopAfterSecs, the session filling at 25,000 requests, or Corvane quitting; at most 5 sessions record "
    "at "
    "once.";
inline constexpr std::string_view kRenameDescription = "Rename a traffic session";
inline constexpr std::string_view kDeleteDescription =
    "Permanently delete a traffic session and every request it holds, stopping its recording first";
// includeExisting and replace are the JSON keys of StartTrafficSessionRecordingInput. They are
// separate flags there and can be combined.
inline constexpr std::string_view kStartRecordingDescription =
    "Record into an existing traffic session again, with the scope it was created with. includeExisting also "
    "copies the matching requests captured before now; replace empties the session first. A session created "
    "from a selection of requests cannot record, because no rule says what else belongs in it.";
inline constexpr std::string_view kStopRecordingDescription =
    "Stop a traffic session's recording after writing everything it captured, and return the session with "
    "its final request count. A session that is not recording is returned unchanged.";
inline constexpr std::string_view kListRequestsDescription =
    "List the requests a traffic session holds, with bounded pagination; bodies are never included. A "
    "recording writes what it captured before the page is read, so a request you just provoked is listed. "
    "URLs are redacted when MCP privacy protection is enabled. Read one entry in full with "
    "corvane_trafficSessions_getRequest and _getResponse.";
inline constexpr std::string_view kGetRequestDescription =
    "Get one request a traffic session holds, by the entry ID corvane_trafficSessions_listRequests returns, "
    "including headers and a bounded body. Sensitive values are redacted when MCP privacy protection is "
    "enabled.";
inline constexpr std::string_view kGetResponseDescription =
    "Get the response stored with a traffic session entry, including headers, a bounded body, tool markers, "
    "and the Map Local rule that answered it. Sensitive values are redacted when MCP privacy protection is "
    "enabled.";
// The closing sentence rests on ExportTrafficSessionHarInput starting with sanitize set to true,
// so text and default have to change together.
inline constexpr std::string_view kExportHarDescription =
    "Write a traffic session to a HAR 1.2 file, including what a recording has captured so far, and return "
    "the path and entry count. A failed export never leaves a partial file. Sanitized like the traffic "
    "tools' output unless sanitize is false.";

// An inclusive bound: check_request_ids compares with "greater than", so 10,000 IDs pass and
// 10,001 are refused. The refusal text formats this constant and follows a change by itself.
inline constexpr uint64_t kMaxRequestIds = 10'000;

// The checks of `requestIds` against the scope and the capture, before anything is touched.
std::optional<std::string> check_request_ids(const types::CreateTrafficSessionInput& input);

boost::asio::awaitable<types::ListTrafficSessionsOutput> list(std::shared_ptr<state::AppState> state,
                                                              types::ListTrafficSessionsInput input);
// Runs check_request_ids itself, so a caller need not do so first.
boost::asio::awaitable<types::TrafficSessionOutput> create(std::shared_ptr<state::AppState> state,
                                                           types::CreateTrafficSessionInput input);
boost::asio::awaitable<types::TrafficSessionOutput> rename(std::shared_ptr<state::AppState> state,
                                                           types::RenameTrafficSessionInput input);
// Stops the session's recording first.
boost::asio::awaitable<types::DeleteTrafficSessionOutput> delete_session(
    std::shared_ptr<state::AppState> state, types::TrafficSessionTargetInput input);
// Completes once the engine has answered the start, not when the recording ends. The returned
// session is therefore a snapshot, and its request count can be out of date soon after.
boost::asio::awaitable<types::TrafficSessionOutput> start_recording(
    std::shared_ptr<state::AppState> state, types::StartTrafficSessionRecordingInput input);
boost::asio::awaitable<types::TrafficSessionOutput> stop_recording(std::shared_ptr<state::AppState> state,
                                                                   types::TrafficSessionTargetInput input);
// The limit, the offset and the order choose the page; the view then decides how many fields each
// entry carries.
boost::asio::awaitable<types::ListTrafficSessionRequestsOutput> list_requests(
    std::shared_ptr<state::AppState> state, types::ListTrafficSessionRequestsInput input);
// Shares its input type and its lookup with get_response. The output is the record type of the
// traffic tools, so a stored exchange and a captured one have the same shape for the agent.
boost::asio::awaitable<traffic::GetCapturedRequestOutput> get_request(
    std::shared_ptr<state::AppState> state, types::GetTrafficSessionRequestInput input);
boost::asio::awaitable<traffic::GetCapturedResponseOutput> get_response(
    std::shared_ptr<state::AppState> state, types::GetTrafficSessionRequestInput input);
// Refuses an unsanitized file while MCP privacy protection is on; the path goes through
// resolve_output_path; the engine's HAR writer writes a temporary sibling, syncs and renames it.
boost::asio::awaitable<types::ExportTrafficSessionHarOutput> export_har(
    std::shared_ptr<state::AppState> state, types::ExportTrafficSessionHarInput input);

}  // namespace corvane::mcp::tools::traffic_sessions
