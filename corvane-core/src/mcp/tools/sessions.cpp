// The capture session tools.

#include "mcp/tools/sessions.h"

#include <fmt/format.h>

#include "base/timestamp.h"
#include "filter/evaluator.h"
#include "mcp/tools/traffic/privacy.h"
#include "models/mcp_types.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "state/traffic/capture_sessions.h"

namespace corvane::mcp::tools::sessions {

namespace {

constexpr std::string_view kNoOpenSession = "No capture session is currently open";

ResponseToolBreakdown breakdown_of(const std::map<models::ToolName, uint64_t>& counts) {
  const auto count = [&](models::ToolName tool) {
    const auto it = counts.find(tool);
    return it == counts.end() ? uint64_t{0} : it->second;
  };
  using models::ToolName;
  return ResponseToolBreakdown{count(ToolName::Breakpoint),
                               count(ToolName::Repeat),
                               count(ToolName::MapLocal),
                               count(ToolName::BlockList),
                               count(ToolName::NetworkConditioning),
                               count(ToolName::Scripting),
                               count(ToolName::Passthrough),
                               count(ToolName::UpgradedTunnel)};
}

std::optional<std::string> filter_refusal(const std::optional<filter::types::QueryRuleGroup>& filter) {
  if (!filter) return std::nullopt;
  if (auto known = filter::evaluator::check_operator_names(*filter); !known) return std::move(known.error());
  auto checked = filter::evaluator::check_regex_patterns(*filter);
  if (checked) return std::nullopt;
  return std::move(checked.error());
}

}  // namespace

SessionInfo SessionInfo::build(const state::AppState& state, const state::CaptureSession& session,
                               const std::optional<filter::types::QueryRuleGroup>& filter) {
  // The counts answer a filter too: it tests what the agent is shown, as the request list does.
  const state::CaptureSessionTrafficSummary counts = state.summarize_session_requests(
      session.id, filter,
      traffic::privacy::filter_texts(state.get_mcp_privacy_settings().hide_sensitive_data));
  SessionInfo info;
  info.session_id = session.id;
  info.name = session.name;
  info.started_at = mcp_time_text(session.started_at);
  const base::Timestamp end = session.ended_at.value_or(base::Timestamp::now(state.clock()));
  if (session.ended_at) info.ended_at = mcp_time_text(*session.ended_at);
  info.duration_ms = mcp_millis_between(session.started_at, end);
  info.request_count = counts.request_count;
  info.answered_by_origin_count = counts.answered_by_origin_count;
  info.corvane_internal_count = counts.internal_count;
  info.response_tool_breakdown = breakdown_of(counts.response_tool_counts);
  return info;
}

StartSessionOutput start(state::AppState& state, const StartSessionInput& input) {
  auto started = state.start_capture_session(input.name);
  if (!started) return StartSessionOutput{false, std::nullopt, std::nullopt, std::nullopt, started.error()};
  StartSessionOutput out;
  out.success = true;
  out.session_id = started->session.id;
  out.session = SessionInfo::build(state, started->session, std::nullopt);
  if (started->previous)
    out.closed_previous_session = SessionInfo::build(state, *started->previous, std::nullopt);
  return out;
}

EndSessionOutput end(state::AppState& state, const EndSessionInput& input) {
  // Refused before the session ends, so a bad filter changes nothing.
  if (auto refused = filter_refusal(input.filter))
    return EndSessionOutput{false, std::nullopt, std::move(refused)};
  std::optional<std::string_view> id;
  if (input.session_id) id = *input.session_id;
  auto ended = state.end_capture_session(id);
  if (!ended) return EndSessionOutput{false, std::nullopt, std::move(ended.error())};
  return EndSessionOutput{true, SessionInfo::build(state, *ended, input.filter), std::nullopt};
}

EndSessionOutput summary(const state::AppState& state, const SessionSummaryInput& input) {
  if (auto refused = filter_refusal(input.filter))
    return EndSessionOutput{false, std::nullopt, std::move(refused)};
  const std::optional<std::string> id =
      input.session_id ? input.session_id : state.active_capture_session_id();
  if (!id) return EndSessionOutput{false, std::nullopt, std::string(kNoOpenSession)};
  const auto session = state.capture_session(*id);
  if (!session)
    return EndSessionOutput{false, std::nullopt, fmt::format("Capture session '{}' was not found", *id)};
  return EndSessionOutput{true, SessionInfo::build(state, *session, input.filter), std::nullopt};
}

}  // namespace corvane::mcp::tools::sessions
