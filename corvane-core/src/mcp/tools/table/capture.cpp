// The tool table: SSL hosts, pass-through, capture sessions, captured requests, saved filters and paused
// breakpoints.

#include "mcp/tools/table/rows.h"

namespace corvane::mcp::tools::table {

namespace {

// Descriptions, exactly as agents read them.
constexpr std::string_view kAddSslHost =
    "Add an SSL host for HTTPS interception (requires CA certificate to be trusted). A host already in the "
    "list is not added again: its entry is returned, and enabled when `enabled` is true.";
constexpr std::string_view kUpdateSslHost = "Update an existing SSL host";
constexpr std::string_view kRemoveSslHost = "Remove an SSL host by its ID";
constexpr std::string_view kListSslHosts = "List all SSL hosts configured for HTTPS interception";
constexpr std::string_view kSetPassthroughMode =
    "Set what the proxy does with a request that matched no Map Local rule. 'allow' forwards upstream "
    "(default, current behavior). 'denyUnmatched' returns a synthetic error without contacting the origin. "
    "'denyAll' blocks every request regardless of matching. Use denyUnmatched during exploration so a "
    "missing mock cannot reach production. Accepts an optional allowHosts list for hosts that must stay "
    "reachable. The mode resets to 'allow' when Corvane restarts.";
constexpr std::string_view kGetPassthroughMode =
    "Return the current pass-through mode, its source (default, manual, or scenario), and any host "
    "allowlist. Call before a run to confirm containment is active.";
constexpr std::string_view kStartSession =
    "Open a named capture session and tag all subsequent captures with its id. Use instead of "
    "corvane_requests_clear when you need to compare runs rather than discard the previous one. Any session "
    "still open is closed first. Returns sessionId.";
constexpr std::string_view kEndSession =
    "Close a capture session and return its request count, duration, answeredByOriginCount false-pass "
    "signal, and overlapping response-tool breakdown. Defaults to the open session. Pass-Through denials are "
    "counted under passthrough. Accepts the same optional filter as corvane_session_summary; Corvane's own "
    "traffic is always reported separately as corvaneInternalCount.";
constexpr std::string_view kSummarizeSession =
    "Return a capture session's current request count, duration, answeredByOriginCount false-pass signal, "
    "and overlapping response-tool breakdown without closing it. Defaults to the open session. Pass-Through "
    "denials are counted under passthrough. Pass an optional filter (same shape as corvane_requests_list) to "
    "scope the counts to the app under test \xE2\x80\x94 on a machine-wide proxy an unscoped "
    "answeredByOriginCount includes every other process on the host. Corvane's own MCP and certificate "
    "traffic is always excluded and reported as corvaneInternalCount.";

constexpr std::string_view kListRequests =
    "List captured HTTP requests. Supports Corvane advanced query filters, newest/oldest ordering, and "
    "bounded pagination; response bodies are never included. Filterable fields include client, simulatorId "
    "(an iOS Simulator's UDID), sessionId, scenarioId, answeredByOrigin, answeringRuleId, answeringRuleKey, "
    "responseTool, and corvaneInternal \xE2\x80\x94 use them to scope a machine-wide capture to the app "
    "under test. A replay keeps the client and simulatorId of the request it resends, so it matches both; "
    "its requestTools holds repeat.";
constexpr std::string_view kClearRequests =
    "Delete all captured requests from the traffic log. Call at the start of every exploration pass so "
    "captured traffic reflects only the current run. Returns the number of records cleared.";
constexpr std::string_view kGetRequest =
    "Get one captured HTTP request by ID, including headers and a bounded body. Sensitive values are "
    "redacted when MCP privacy protection is enabled.";
constexpr std::string_view kGetResponse =
    "Get the captured HTTP response for a request ID, including headers and a bounded body. Sensitive values "
    "are redacted when MCP privacy protection is enabled.";

constexpr std::string_view kListUnmatched =
    "List captured requests that matched no Map Local rule, deduplicated by method and URL pattern. This is "
    "the work queue for fixture generation: each entry is an endpoint the app asked for that you have not "
    "mocked yet, with a glob you can pass straight to corvane_mapLocal_addRule.";
constexpr std::string_view kListSavedFilters =
    "List the saved filters the request list offers the user under Filters. Each query has the shape "
    "corvane_requests_list takes as its filter, so pass it there to apply one yourself.";
constexpr std::string_view kCreateSavedFilter =
    "Save a named filter the user can pick in the request list. The query is held to what the list can run: "
    "no sessionId, scenarioId, simulatorId, answeredByOrigin, answeringRuleId, answeringRuleKey, "
    "responseTool, or corvaneInternal; each field takes only its own operators; method, protocol, "
    "statusCode, and contentType take only the values their selects offer, such as statusCode '404' or '4xx' "
    "with equals, notEquals, in, or notIn. A rejected query names the condition at fault.";
constexpr std::string_view kUpdateSavedFilter =
    "Replace a saved filter's name and query, held to the same rules as corvane_savedFilters_create";
constexpr std::string_view kRemoveSavedFilter = "Permanently remove a saved filter by its ID";
constexpr std::string_view kListPendingBreakpoints =
    "List the requests and responses Breakpoint rules are holding paused right now, oldest first. Poll this "
    "after arming a rule: a paused request blocks its client until something releases it, and each entry "
    "reports the deadline after which Corvane releases it as aborted. Act on an entry with "
    "corvane_breakpoints_resolve or corvane_breakpoints_cancel. Values are redacted when MCP privacy "
    "protection is enabled, which is why the resolve tool takes header edits as a patch.";
constexpr std::string_view kResolveBreakpoint =
    "Release a paused request or response, optionally rewriting it first \xE2\x80\x94 this is the "
    "intercept-and-modify loop. Headers are a patch (setHeaders / removeHeaders) applied to the paused "
    "message, so you never restate the ones you are not changing and never echo back a redacted value. A "
    "request hit takes url; a response hit takes statusCode; both take body. Naming a field the paused phase "
    "cannot apply is rejected and leaves the request paused. A replacement body is sent as given: Corvane "
    "restates Content-Length and drops the Content-Encoding that described the bytes it replaced.";
constexpr std::string_view kCancelBreakpoint =
    "Abort a paused request or response. Its client receives a 499, exactly as it would from the Abort "
    "button in the breakpoint editor. Use it to test how a client handles a dropped call; use "
    "corvane_breakpoints_resolve to let one through.";

}  // namespace

std::expected<void, std::string> add_capture_tools(ToolRegistry& registry) {
  using H = CorvaneToolHandler;
  constexpr ToolRuns kPool = ToolRuns::BlockingPool;
  // The capture session tools and the traffic listing walk the whole traffic store, a filter on bodies
  // reads spooled bodies back from disk, and a get copies a body that may sit in the spool: they run on
  // the blocking pool.
  return first_failure({
      add_row<&H::add_ssl_host>(registry, "corvane_ssl_addHost", kAddSslHost),
      add_row<&H::update_ssl_host>(registry, "corvane_ssl_updateHost", kUpdateSslHost),
      add_row<&H::remove_ssl_host>(registry, "corvane_ssl_removeHost", kRemoveSslHost),
      add_row<&H::list_ssl_hosts>(registry, "corvane_ssl_listHosts", kListSslHosts),
      add_row<&H::set_passthrough_mode>(registry, "corvane_passthrough_setMode", kSetPassthroughMode),
      add_row<&H::get_passthrough_mode>(registry, "corvane_passthrough_getMode", kGetPassthroughMode),
      add_row<&H::start_session, kPool>(registry, "corvane_session_start", kStartSession),
      add_row<&H::end_session, kPool>(registry, "corvane_session_end", kEndSession),
      add_row<&H::summarize_session, kPool>(registry, "corvane_session_summary", kSummarizeSession),
      add_row<&H::list_captured_requests, kPool>(registry, "corvane_requests_list", kListRequests),
      add_row<&H::clear_captured_requests>(registry, "corvane_requests_clear", kClearRequests),
      add_row<&H::get_captured_request, kPool>(registry, "corvane_requests_getRequest", kGetRequest),
      add_row<&H::get_captured_response, kPool>(registry, "corvane_requests_getResponse", kGetResponse),
      add_row<&H::list_unmatched_requests, kPool>(registry, "corvane_requests_listUnmatched", kListUnmatched),
      add_row<&H::list_saved_filters>(registry, "corvane_savedFilters_list", kListSavedFilters),
      add_row<&H::create_saved_filter, kPool>(registry, "corvane_savedFilters_create", kCreateSavedFilter),
      add_row<&H::update_saved_filter, kPool>(registry, "corvane_savedFilters_update", kUpdateSavedFilter),
      add_row<&H::remove_saved_filter, kPool>(registry, "corvane_savedFilters_remove", kRemoveSavedFilter),
      add_row<&H::list_pending_breakpoints>(registry, "corvane_breakpoints_listPending",
                                            kListPendingBreakpoints),
      add_row<&H::resolve_breakpoint>(registry, "corvane_breakpoints_resolve", kResolveBreakpoint),
      add_row<&H::cancel_breakpoint>(registry, "corvane_breakpoints_cancel", kCancelBreakpoint),
  });
}

}  // namespace corvane::mcp::tools::table
