// The traffic part's saved filters and capture sessions.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "filter/evaluator.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "platform/system_proxy.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/mcp/mcp.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/saved_filters.h"
#include "storage/persistence/load.h"

namespace corvane::state {

namespace persistence = storage::persistence;

// --- saved filters ---

std::vector<SavedFilter> AppStateTraffic::get_saved_filters() const {
  // A copy of the list, so later edits do not show in it.
  return fields().saved_filters.get_saved_filters();
}
std::expected<SavedFilter, std::string> AppStateTraffic::create_saved_filter(
    std::string_view name, filter::types::QueryRuleGroup query) {
  // The name goes on untrimmed; the filter handed back carries the trimmed form, so callers should
  // show that one.
  return fields().saved_filters.create_saved_filter(name, std::move(query));
}
std::expected<SavedFilter, std::string> AppStateTraffic::update_saved_filter(
    std::string_view id, std::string_view name, filter::types::QueryRuleGroup query) {
  // Name and query are both replaced, so a caller changing only one passes the other's present
  // value along with it.
  return fields().saved_filters.update_saved_filter(id, name, std::move(query));
}
std::expected<SavedFilter, std::string> AppStateTraffic::clone_saved_filter(std::string_view id,
                                                                            std::string_view name) {
  // Both arguments are string views, so swapping them would compile: first the id of the filter to
  // copy, then the name for the copy.
  return fields().saved_filters.clone_saved_filter(id, name);
}
std::expected<bool, std::string> AppStateTraffic::remove_saved_filter(std::string_view id) {
  // Three outcomes: true for removed, false for an unknown id, or an error text. False is still a
  // success value, so testing the expected alone does not tell whether a filter went.
  return fields().saved_filters.remove_saved_filter(id);
}

// --- capture sessions ---

std::expected<StartedCaptureSession, std::string> AppStateTraffic::start_capture_session(
    std::string_view name) {
  return fields().capture_sessions.start_capture_session(name);
}
std::expected<CaptureSession, std::string> AppStateTraffic::end_capture_session(
    std::optional<std::string_view> id) {
  // An absent id is passed on as absent; choosing the session it stands for is left to the capture
  // sessions.
  return fields().capture_sessions.end_capture_session(id);
}
std::optional<CaptureSession> AppStateTraffic::capture_session(std::string_view id) const {
  return fields().capture_sessions.capture_session(id);
}
std::optional<std::string> AppStateTraffic::active_capture_session_id() const {
  // A snapshot: the session may end right after this returns, so the id does not promise a session
  // that is still open.
  return fields().capture_sessions.active_capture_session_id();
}
RequestCaptureAttribution AppStateTraffic::request_capture_attribution(std::string_view request_id) const {
  return fields().capture_sessions.request_capture_attribution(request_id);
}

CaptureSessionTrafficSummary AppStateTraffic::summarize_session_requests(
    std::string_view session_id, const std::optional<filter::types::QueryRuleGroup>& filter,
    const filter::evaluator::ShownTexts* shown) const {
  // A filter that is absent or has no active rules narrows nothing, so the whole session is
  // summarised without building an evaluator, and `shown` plays no part.
  if (!filter || !filter::types::query_has_active_rules(*filter))
    return fields().capture_sessions.summarize_session_requests(session_id);
  // One evaluator for the pass, so each pattern is compiled once.
  filter::evaluator::FilterEvaluator evaluator(fields().clock, shown);
  // The predicate borrows the evaluator and the filter from this frame, so it must not be kept
  // beyond the call. The last argument says whether bodies lying in the spool have to be read
  // back: a filter on the host alone gives false and spares those reads, while one on body text
  // needs true, since a spooled body would otherwise count as empty and fail to match.
  return fields().capture_sessions.summarize_session_requests(
      session_id, [&](const models::RequestDetails& d) { return evaluator.evaluate_group(d, *filter); },
      query_reads_bodies(*filter));
}

}  // namespace corvane::state
