// The traffic-session tools.

#include "mcp/tools/traffic_sessions/sessions.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "mcp/tools/file_paths.h"
#include "mcp/tools/response.h"
#include "mcp/tools/traffic/privacy.h"
#include "models/mcp_types.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"

namespace corvane::mcp::tools::traffic_sessions {

namespace {

namespace ss = state::sessions;
using types::McpSessionCapture;

// Read anew at each use and not cached here, so a changed setting shows in the next answer. The
// listing and read tools take the flag before they wait for the engine; from_result takes it after
// the engine has answered.
bool privacy_flag(const state::AppState& state) {
  return state.get_mcp_privacy_settings().hide_sensitive_data;
}

// Maps the agent-facing choice to the engine's by name, so the two enums may number their values
// differently. ExistingAndNew breaks to the return below the switch, which also gives a value
// outside the enumerators a defined result. With no default label, a compiler that warns about
// unhandled enumerators can point at a newly added one.
ss::SessionCapture engine_capture(McpSessionCapture capture) {
  switch (capture) {
    case McpSessionCapture::Existing:
      return ss::SessionCapture::Existing;
    case McpSessionCapture::New:
      return ss::SessionCapture::New;
    case McpSessionCapture::ExistingAndNew:
      break;
  }
  return ss::SessionCapture::ExistingAndNew;
}

// Builds the record that create, rename, start_recording and stop_recording share. A failure moves
// the engine's text into error and leaves success false and session empty. A success carries the
// session in the full view, so the agent sees its scope and timestamps without listing again.
types::TrafficSessionOutput from_result(std::expected<ss::SessionSummary, std::string> result,
                                        const state::AppState& state) {
  const bool hide = privacy_flag(state);
  types::TrafficSessionOutput out;
  if (!result) {
    out.error = std::move(result.error());
    return out;
  }
  out.success = true;
  out.session = types::TrafficSessionInfo::make(std::move(*result), McpListView::Full, hide);
  return out;
}

}  // namespace

}  // namespace corvane::mcp::tools::traffic_sessions

namespace corvane::mcp::tools::traffic_sessions::types {

// Takes the summary by value and moves its strings and scope out. The fields are filled in two
// stages: those that both views share, then, past the compact return, those of the full view.
TrafficSessionInfo TrafficSessionInfo::make(state::sessions::SessionSummary summary, McpListView view,
                                            bool hide_sensitive) {
  TrafficSessionInfo out;
  out.id = std::move(summary.id);
  out.name = std::move(summary.name);
  out.request_count = summary.request_count;
  // Has to come before the compact return, since a missing recording tells the reader that the
  // session is not recording. stops_at stays empty for a recording without a timer.
  if (summary.recording) {
    TrafficSessionRecordingInfo recording;
    recording.started_at = mcp_time_text(summary.recording->started_at);
    if (summary.recording->stops_at) recording.stops_at = mcp_time_text(*summary.recording->stops_at);
    out.recording = std::move(recording);
  }
  if (view == McpListView::Compact) return out;
  // The scope moves into a local record first, so redaction rewrites this answer's own copy. Only
  // the Query alternative is touched; for the other kinds get_if yields null and the scope goes
  // out as it is.
  McpTrafficSessionScope scope{std::move(summary.scope.value)};
  if (hide_sensitive)
    if (auto* query = std::get_if<state::sessions::SessionScope::Query>(&scope.value))
      traffic::privacy::for_each_text(query->query);
  out.scope = std::move(scope);
  out.created_at = mcp_time_text(summary.created_at);
  out.updated_at = mcp_time_text(summary.updated_at);
  return out;
}

// row refers into the by-value summary, so moving from its members empties this call's copy and
// nothing else. The URL goes through shown_url ahead of the compact return, so the privacy flag
// governs it in both views.
TrafficSessionRequestInfo TrafficSessionRequestInfo::make(state::sessions::SessionRequestSummary summary,
                                                          bool hide_sensitive, McpListView view) {
  models::RequestSummary& row = summary.row;
  TrafficSessionRequestInfo out;
  out.id = std::move(row.id);
  out.sequence = summary.sequence;
  out.method = std::move(row.method);
  out.url = traffic::shown_url(row.url, hide_sensitive);
  out.status_code = row.status;
  out.request_status = row.request_status;
  if (view == McpListView::Compact) return out;
  out.original_request_id = std::move(summary.original_request_id);
  // id and method have been moved out of row by now, so this helper can count only on the members
  // not yet taken.
  traffic::stored_row_facts(out, row);
  out.failure = row.failure;
  return out;
}

}  // namespace corvane::mcp::tools::traffic_sessions::types

namespace corvane::mcp::tools::traffic_sessions {

// Returns the first refusal that applies, or nullopt to go ahead. Without requestIds, only a
// selection scope is refused. With them, the list must not be empty, the capture must copy
// something, and the count must fit. A selection scope with capture 'new' therefore never passes:
// without IDs the first check stops it, and with IDs the emptiness or capture check does.
std::optional<std::string> check_request_ids(const types::CreateTrafficSessionInput& input) {
  const bool selection = std::holds_alternative<ss::SessionScope::Selection>(input.scope.value);
  if (!input.request_ids) {
    if (selection)
      return "The selection scope holds exactly the requests requestIds names, so pass requestIds";
    return std::nullopt;
  }
  // An empty list is not read as an omitted one. Omitted means "copy what the scope selects", so
  // treating the two alike could copy far more than the caller named.
  if (input.request_ids->empty())
    return "requestIds is empty. Name the requests to copy, or omit it to copy what the scope selects";
  if (input.capture == McpSessionCapture::New)
    return "requestIds names requests to copy, but capture 'new' copies nothing. Use 'existing' or "
           "'existingAndNew'";
  if (input.request_ids->size() > kMaxRequestIds)
    return fmt::format("requestIds names at most {} requests, as many as the traffic log holds",
                       kMaxRequestIds);
  return std::nullopt;
}

// state and input are taken by value, so the coroutine frame keeps both alive while it is
// suspended; the other tools here rely on the same. The view is echoed even when the read fails.
boost::asio::awaitable<types::ListTrafficSessionsOutput> list(std::shared_ptr<state::AppState> state,
                                                              types::ListTrafficSessionsInput input) {
  const bool hide = privacy_flag(*state);
  const McpListView view = view_or_full(input.view);
  types::ListTrafficSessionsOutput out;
  out.view = echoed_view(view);
  auto reading = state->get_sessions();
  // An asio awaitable is move-only and is used up by co_await, hence the std::move here and at the
  // later awaits.
  auto sessions = co_await std::move(reading);
  if (!sessions) {
    out.error = std::move(sessions.error());
    co_return out;
  }
  out.sessions.reserve(sessions->size());
  // Keeps the engine's order, so the promise of newest first rests on get_sessions.
  for (auto& summary : *sessions)
    out.sessions.push_back(types::TrafficSessionInfo::make(std::move(summary), view, hide));
  out.success = true;
  co_return out;
}

// Checks the request IDs before anything is moved out of input, then fills the engine's own input
// type. A refusal also goes through from_result, so the agent reads it in the same shape as an
// engine error.
boost::asio::awaitable<types::TrafficSessionOutput> create(std::shared_ptr<state::AppState> state,
                                                           types::CreateTrafficSessionInput input) {
  if (auto refusal = check_request_ids(input))
    co_return from_result(std::unexpected(std::move(*refusal)), *state);
  ss::CreateSessionInput engine;
  engine.name = std::move(input.name);
  // Needs no conversion per kind, because McpTrafficSessionScope declares its value with the
  // engine's own variant type.
  engine.scope.value = std::move(input.scope.value);
  engine.capture = engine_capture(input.capture);
  engine.request_ids = std::move(input.request_ids);
  engine.stop_after_secs = input.stop_after_secs;
  auto creating = state->create_session(std::move(engine));
  auto created = co_await std::move(creating);
  co_return from_result(std::move(created), *state);
}

// Reports the summary the engine returns and not an echo of the input, so the agent sees the name
// as the engine gives it.
boost::asio::awaitable<types::TrafficSessionOutput> rename(std::shared_ptr<state::AppState> state,
                                                           types::RenameTrafficSessionInput input) {
  auto renaming = state->rename_session(std::move(input.traffic_session_id), std::move(input.name));
  auto renamed = co_await std::move(renaming);
  co_return from_result(std::move(renamed), *state);
}

boost::asio::awaitable<types::DeleteTrafficSessionOutput> delete_session(
    std::shared_ptr<state::AppState> state, types::TrafficSessionTargetInput input) {
  types::DeleteTrafficSessionOutput out;
  // Copied before the next line moves the ID away. The answer names the session on failure as well
  // as on success.
  out.traffic_session_id = input.traffic_session_id;
  auto deleting = state->delete_session(std::move(input.traffic_session_id));
  auto deleted = co_await std::move(deleting);
  if (!deleted) {
    out.error = std::move(deleted.error());
    co_return out;
  }
  out.success = true;
  co_return out;
}

boost::asio::awaitable<types::TrafficSessionOutput> start_recording(
    std::shared_ptr<state::AppState> state, types::StartTrafficSessionRecordingInput input) {
  ss::RecordSessionInput engine;
  engine.include_existing = input.include_existing;
  engine.replace = input.replace;
  engine.stop_after_secs = input.stop_after_secs;
  auto starting = state->start_session_recording(std::move(input.traffic_session_id), engine);
  auto started = co_await std::move(starting);
  co_return from_result(std::move(started), *state);
}

boost::asio::awaitable<types::TrafficSessionOutput> stop_recording(std::shared_ptr<state::AppState> state,
                                                                   types::TrafficSessionTargetInput input) {
  auto stopping = state->stop_session_recording(std::move(input.traffic_session_id));
  auto stopped = co_await std::move(stopping);
  co_return from_result(std::move(stopped), *state);
}

boost::asio::awaitable<types::ListTrafficSessionRequestsOutput> list_requests(
    std::shared_ptr<state::AppState> state, types::ListTrafficSessionRequestsInput input) {
  types::ListTrafficSessionRequestsOutput out;
  out.traffic_session_id = input.traffic_session_id;
  // open comes from the RequestPage base and receives the paging input with the privacy flag. When
  // it yields no view, the call ends before the engine is asked, with success still false.
  const auto opened = out.open(input, privacy_flag(*state));
  if (!opened) co_return out;
  const McpListView view = *opened;
  const bool newest_first = input.order.value_or(traffic::types::CapturedRequestOrder::NewestFirst) ==
                            traffic::types::CapturedRequestOrder::NewestFirst;
  auto reading =
      state->get_session_requests_page(input.traffic_session_id, input.limit, input.offset, newest_first);
  auto page = co_await std::move(reading);
  if (!page) {
    out.error = std::move(page.error());
    co_return out;
  }
  out.requests.reserve(page->summaries.size());
  // Redaction follows the flag held in out instead of reading the settings again, so a setting
  // changed while the page was being read cannot split the page.
  for (auto& summary : page->summaries)
    out.requests.push_back(
        types::TrafficSessionRequestInfo::make(std::move(summary), out.sensitive_data_hidden, view));
  out.total_count = page->total;
  out.has_more = page_has_more(input.offset, input.limit, out.total_count);
  out.success = true;
  co_return out;
}

namespace {

// The stored exchange with the asked side's body, or the answer's error.
boost::asio::awaitable<std::expected<models::RequestDetails, std::string>> stored_side(
    const std::shared_ptr<state::AppState>& state, const types::GetTrafficSessionRequestInput& input,
    ss::SessionSide side) {
  // A limit that is too large is refused before the engine reads anything, not cut down to the
  // maximum. state and input are references here, which works because get_request and get_response
  // keep both in their own frames until this coroutine finishes.
  if (input.body_size_limit > traffic::kMaxBodySizeLimit)
    co_return std::unexpected(std::string(traffic::kBodySizeLimitError));
  // A limit of 0 asks the engine for no body; from 1 up the body is asked for, and the limit
  // itself is applied later, by the builder that gets the details.
  auto reading = state->get_session_request_side(input.id, side, input.body_size_limit > 0);
  auto entry = co_await std::move(reading);
  // There are two layers to open: the outer one holds an error when the read failed, and the inner
  // one is empty when no entry has this ID.
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::unexpected(fmt::format("Session request '{}' was not found", input.id));
  co_return std::move((*entry)->details);
}

}  // namespace

boost::asio::awaitable<traffic::GetCapturedRequestOutput> get_request(
    std::shared_ptr<state::AppState> state, types::GetTrafficSessionRequestInput input) {
  const bool hide_sensitive = privacy_flag(*state);
  auto reading = stored_side(state, input, ss::SessionSide::Request);
  auto details = co_await std::move(reading);
  // Needs no error branch, since request_side takes the expected whole, be it details or an error.
  co_return traffic::request_side<traffic::GetCapturedRequestOutput>(std::move(details),
                                                                     input.body_size_limit, hide_sensitive);
}

boost::asio::awaitable<traffic::GetCapturedResponseOutput> get_response(
    std::shared_ptr<state::AppState> state, types::GetTrafficSessionRequestInput input) {
  const bool hide_sensitive = privacy_flag(*state);
  auto reading = stored_side(state, input, ss::SessionSide::Response);
  auto details = co_await std::move(reading);
  // The callback words the answer for an entry stored without a response and ignores its argument.
  // It captures input by reference, so input.id must not be moved away before this call.
  co_return traffic::response_side<traffic::GetCapturedResponseOutput>(
      std::move(details), input.body_size_limit, hide_sensitive,
      [&](auto) { return fmt::format("Session request '{}' was stored without a response", input.id); });
}

boost::asio::awaitable<types::ExportTrafficSessionHarOutput> export_har(
    std::shared_ptr<state::AppState> state, types::ExportTrafficSessionHarInput input) {
  types::ExportTrafficSessionHarOutput out;
  out.sanitized = input.sanitize;
  // The setting matters only when sanitize is false. Refusing, instead of quietly sanitizing,
  // keeps the caller from taking a redacted file for a complete one.
  if (!input.sanitize && privacy_flag(*state)) {
    out.error =
        "MCP privacy protection is on, so a HAR file written for an MCP client is always sanitized. Turn "
        "privacy "
        "protection off in Corvane's MCP settings to export credentials";
    co_return out;
  }
  auto resolving =
      file_paths::resolve_output_path(std::move(input.path), "HAR", "har", &state->blocking_pool());
  auto path = co_await std::move(resolving);
  if (!path) {
    out.error = std::move(path.error());
    co_return out;
  }
  // The path is not moved, because the success branch reads it again for the answer.
  auto exporting = state->export_session_har(std::move(input.traffic_session_id), *path,
                                             ss::HarExportInput{input.sanitize});
  auto written = co_await std::move(exporting);
  if (!written) {
    out.error = std::move(written.error());
    co_return out;
  }
  out.success = true;
  // native() gives the platform's own form of the path, which need not be valid UTF-8, so the text
  // in the answer can differ from the real file name where something had to be replaced.
  out.path = base::to_utf8_lossy(path->native());
  out.entry_count = *written;
  co_return out;
}

}  // namespace corvane::mcp::tools::traffic_sessions
