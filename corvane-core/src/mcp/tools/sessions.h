#pragma once
// The capture session tools: open a named span of the live traffic log, count what it captured, close
// it. Sessions are the engine's (memory only, the last 50 kept); these tools add the report record,
// the choice of the open session when none is named, the duration rule and the answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "filter/types.h"
#include "models/json_form.h"

namespace corvane::state {
class AppState;
struct CaptureSession;
}  // namespace corvane::state

namespace corvane::mcp::tools::sessions {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

struct StartSessionInput {
  std::string name;

  static constexpr std::string_view kName = "StartSessionInput";
  static constexpr std::string_view kDoc[] = {"Input for opening a capture session."};
  static constexpr std::string_view kNameDoc[] = {
      "Human-readable name for the run, for example `checkout-happy-path`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"name", Write::Always, Read::Required, kNameDoc}, self.name);
  }
  friend bool operator==(const StartSessionInput&, const StartSessionInput&) = default;
};

inline constexpr std::string_view kEndFilterDoc[] = {
    "Optional advanced query narrowing which of the session's requests are counted.",
    "Same shape as the `filter` of `corvane_requests_list`."};

struct EndSessionInput {
  std::optional<std::string> session_id;
  std::optional<filter::types::QueryRuleGroup> filter;

  static constexpr std::string_view kName = "EndSessionInput";
  static constexpr std::string_view kDoc[] = {"Input for closing a capture session."};
  static constexpr std::string_view kSessionIdDoc[] = {"Session to close. Defaults to the open session."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"sessionId", Write::Always, Read::Default, kSessionIdDoc}, self.session_id);
    visit(Field{"filter", Write::Always, Read::Default, kEndFilterDoc}, self.filter);
  }
  friend bool operator==(const EndSessionInput&, const EndSessionInput&) = default;
};

struct SessionSummaryInput {
  std::optional<std::string> session_id;
  std::optional<filter::types::QueryRuleGroup> filter;

  static constexpr std::string_view kName = "SessionSummaryInput";
  static constexpr std::string_view kDoc[] = {"Input for reading a capture session without closing it."};
  static constexpr std::string_view kSessionIdDoc[] = {"Session to summarize. Defaults to the open session."};
  static constexpr std::string_view kFilterDoc[] = {
      kEndFilterDoc[0],
      kEndFilterDoc[1],
      "",
      "A machine-wide proxy captures every process on the host: scope the summary to the app",
      "under test (by `client`, `scenarioId`, host or any other supported field) before reading",
      "`answeredByOriginCount`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"sessionId", Write::Always, Read::Default, kSessionIdDoc}, self.session_id);
    visit(Field{"filter", Write::Always, Read::Default, kFilterDoc}, self.filter);
  }
  friend bool operator==(const SessionSummaryInput&, const SessionSummaryInput&) = default;
};

// One count per response tool; a request handled by several tools counts under each.
struct ResponseToolBreakdown {
  uint64_t breakpoint = 0;
  uint64_t repeat = 0;
  uint64_t map_local = 0;
  uint64_t block_list = 0;
  uint64_t network_conditioning = 0;
  uint64_t scripting = 0;
  uint64_t passthrough = 0;
  uint64_t upgraded_tunnel = 0;

  static constexpr std::string_view kName = "ResponseToolBreakdown";
  static constexpr std::string_view kDoc[] = {
      "Number of retained requests handled by each response tool. The counts are independent:",
      "a request handled by several response tools is included under every matching tool."};
  static constexpr std::string_view kPassthroughDoc[] = {"Requests denied by Pass-Through containment."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"breakpoint"}, self.breakpoint);
    visit(Field{"repeat"}, self.repeat);
    visit(Field{"mapLocal"}, self.map_local);
    visit(Field{"blockList"}, self.block_list);
    visit(Field{"networkConditioning"}, self.network_conditioning);
    visit(Field{"scripting"}, self.scripting);
    visit(Field{"passthrough", Write::Always, Read::Required, kPassthroughDoc}, self.passthrough);
    visit(Field{"upgradedTunnel"}, self.upgraded_tunnel);
  }
  friend bool operator==(const ResponseToolBreakdown&, const ResponseToolBreakdown&) = default;
};

struct SessionInfo {
  std::string session_id;
  std::string name;
  std::string started_at;
  std::optional<std::string> ended_at;
  int64_t duration_ms = 0;
  uint64_t request_count = 0;
  uint64_t answered_by_origin_count = 0;
  uint64_t corvane_internal_count = 0;
  ResponseToolBreakdown response_tool_breakdown;

  // Counts the session's traffic now (through the filter when it takes part) and measures its
  // duration to its end, or to now while it is open, in whole milliseconds toward zero.
  static SessionInfo build(const state::AppState& state, const state::CaptureSession& session,
                           const std::optional<filter::types::QueryRuleGroup>& filter);

  static constexpr std::string_view kName = "SessionInfo";
  static constexpr std::string_view kDoc[] = {"A capture session and how much traffic it holds."};
  static constexpr std::string_view kStartedAtDoc[] = {"RFC 3339 timestamp the session was opened."};
  static constexpr std::string_view kEndedAtDoc[] = {
      "RFC 3339 timestamp the session was closed; absent while it is open."};
  static constexpr std::string_view kDurationDoc[] = {
      "Wall-clock duration, measured to now while the session is still open."};
  static constexpr std::string_view kRequestCountDoc[] = {
      "Retained requests tagged with this session and selected by `filter`, excluding Corvane's own",
      "service traffic. Requests dropped by the capture limit or a clear are not counted."};
  static constexpr std::string_view kAnsweredByOriginDoc[] = {
      "Retained requests that reached an upstream origin and received response headers: the",
      "false-pass signal for mocked runs. Response-tool counts overlap, so this cannot be derived",
      "from their sum. Read it with a `filter` scoping the session to the app under test; unscoped",
      "it counts every other process on the machine."};
  static constexpr std::string_view kInternalDoc[] = {
      "Requests to Corvane's own MCP transport and certificate server, excluded from every other",
      "count on this record: Corvane answering itself, not the run reaching an origin."};
  static constexpr std::string_view kBreakdownDoc[] = {
      "Retained request counts grouped by response tool; one request may be counted under",
      "multiple tools."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"sessionId"}, self.session_id);
    visit(Field{"name"}, self.name);
    visit(Field{"startedAt", Write::Always, Read::Required, kStartedAtDoc}, self.started_at);
    visit(Field{"endedAt", Write::WhenPresent, Read::Optional, kEndedAtDoc}, self.ended_at);
    visit(Field{"durationMs", Write::Always, Read::Required, kDurationDoc}, self.duration_ms);
    visit(Field{"requestCount", Write::Always, Read::Required, kRequestCountDoc}, self.request_count);
    visit(Field{"answeredByOriginCount", Write::Always, Read::Required, kAnsweredByOriginDoc},
          self.answered_by_origin_count);
    visit(Field{"corvaneInternalCount", Write::Always, Read::Required, kInternalDoc},
          self.corvane_internal_count);
    visit(Field{"responseToolBreakdown", Write::Always, Read::Required, kBreakdownDoc},
          self.response_tool_breakdown);
  }
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct StartSessionOutput {
  bool success = false;
  std::optional<std::string> session_id;
  std::optional<SessionInfo> session;
  std::optional<SessionInfo> closed_previous_session;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "StartSessionOutput";
  static constexpr std::string_view kDoc[] = {"Output from opening a capture session."};
  static constexpr std::string_view kSessionIdDoc[] = {
      "Id to pass to `corvane_session_end` and to session filters."};
  static constexpr std::string_view kClosedDoc[] = {
      "A session that was still open and has been closed by this call."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"sessionId", Write::WhenPresent, Read::Optional, kSessionIdDoc}, self.session_id);
    visit(Field{"session", Write::WhenPresent, Read::Optional}, self.session);
    visit(Field{"closedPreviousSession", Write::WhenPresent, Read::Optional, kClosedDoc},
          self.closed_previous_session);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const StartSessionOutput&, const StartSessionOutput&) = default;
};

struct EndSessionOutput {
  bool success = false;
  std::optional<SessionInfo> session;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "EndSessionOutput";
  static constexpr std::string_view kDoc[] = {"Output from closing a capture session."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"session", Write::WhenPresent, Read::Optional}, self.session);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const EndSessionOutput&, const EndSessionOutput&) = default;
};

StartSessionOutput start(state::AppState& state, const StartSessionInput& input);
// Without sessionId, the open session ("No capture session is currently open" when none).
EndSessionOutput end(state::AppState& state, const EndSessionInput& input);
// As end, but the session stays as it is; an unknown id is "Capture session '{id}' was not found".
EndSessionOutput summary(const state::AppState& state, const SessionSummaryInput& input);

}  // namespace corvane::mcp::tools::sessions
