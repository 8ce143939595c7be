// The paused breakpoint hits as agents see and act on them.

#include "mcp/tools/breakpoint_hits.h"

#include <algorithm>
#include <utility>

#include "mcp/tools/traffic/traffic_log.h"
#include "models/mcp_types.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "state/traffic/breakpoints.h"

namespace corvane::mcp::tools::breakpoint_hits {

namespace {

McpBreakpointPhase phase_of(models::BreakpointPhase phase) {
  return phase == models::BreakpointPhase::Request ? McpBreakpointPhase::Request
                                                   : McpBreakpointPhase::Response;
}

BreakpointActionOutput refused_action(std::string error) {
  BreakpointActionOutput out;
  out.error = std::move(error);
  return out;
}

BreakpointActionOutput action_answer(std::expected<state::BreakpointResolution, std::string> outcome) {
  if (!outcome) return refused_action(std::move(outcome.error()));
  BreakpointActionOutput out;
  out.success = true;
  out.hit_id = std::move(outcome->hit_id);
  out.request_id = std::move(outcome->request_id);
  out.phase = phase_of(outcome->phase);
  out.continued = outcome->continued;
  out.modified = outcome->modified;
  out.delivered = outcome->delivered;
  return out;
}

}  // namespace

PendingBreakpointInfo PendingBreakpointInfo::make(const state::PendingBreakpointSnapshot& pending,
                                                  std::size_t body_limit, bool hide_sensitive,
                                                  McpListView view, base::Timestamp now) {
  const models::BreakpointHit& hit = pending.hit;
  PendingBreakpointInfo out;
  out.hit_id = hit.id;
  out.phase = phase_of(hit.phase);
  out.method = hit.method;
  out.url = traffic::shown_url(hit.url, hide_sensitive);
  out.expires_in_ms = std::max<int64_t>(0, mcp_millis_between(now, pending.deadline));
  if (view == McpListView::Compact) return out;

  out.request_id = hit.request_id;
  out.rule_id = hit.rule_id;
  out.headers = traffic::captured_headers(hit.headers, hide_sensitive);
  out.body =
      traffic::captured_body_of(hit.body, traffic::content_type_of(hit.headers), body_limit, hide_sensitive);
  if (hit.body) out.body_size = hit.body->size();
  out.status_code = hit.status_code;
  out.paused_at = mcp_time_text(hit.timestamp);
  out.expires_at = mcp_time_text(pending.deadline);
  return out;
}

ListPendingBreakpointsOutput list_pending(const state::AppState& state,
                                          const ListPendingBreakpointsInput& input) {
  ListPendingBreakpointsOutput out;
  out.sensitive_data_hidden = state.get_mcp_privacy_settings().hide_sensitive_data;
  const McpListView view = input.view.value_or(McpListView::Full);
  out.view = echoed_view(view);
  const uint64_t body_limit = input.body_size_limit.value_or(traffic::kDefaultBodySizeLimit);
  if (body_limit > traffic::kMaxBodySizeLimit) {
    out.breakpoints_enabled = state.breakpoints_enabled();
    out.error = std::string(traffic::kBodySizeLimitError);
    return out;
  }

  std::vector<state::PendingBreakpointSnapshot> held = state.breakpoints().pending();
  std::stable_sort(held.begin(), held.end(),
                   [](const state::PendingBreakpointSnapshot& a, const state::PendingBreakpointSnapshot& b) {
                     if (a.hit.timestamp != b.hit.timestamp) return a.hit.timestamp < b.hit.timestamp;
                     return a.hit.id < b.hit.id;
                   });
  const base::Timestamp now = base::Timestamp::now(state.clock());
  out.pending.reserve(held.size());
  for (const auto& pending : held)
    out.pending.push_back(PendingBreakpointInfo::make(pending, static_cast<std::size_t>(body_limit),
                                                      out.sensitive_data_hidden, view, now));
  out.count = out.pending.size();
  out.breakpoints_enabled = state.breakpoints_enabled();
  out.success = true;
  return out;
}

BreakpointActionOutput resolve(state::AppState& state, const ResolveBreakpointInput& input) {
  if (auto refused = input.patch.validate()) return refused_action(std::move(*refused));
  if (input.url) {
    if (auto refused = wire::validate_absolute_url(*input.url)) return refused_action(std::move(*refused));
  }
  state::BreakpointEdit edit;
  if (input.body) {
    auto bytes = input.body->decode();
    if (!bytes) return refused_action(std::move(bytes.error()));
    edit.body = std::string(bytes->begin(), bytes->end());
  }
  edit.url = input.url;
  edit.status_code = input.status_code;
  for (const auto& header : input.patch.set_headers) edit.set_headers.emplace_back(header.name, header.value);
  edit.remove_headers = input.patch.removed_names(input.body.has_value());
  return action_answer(state.resolve_pending_breakpoint(input.hit_id, edit));
}

BreakpointActionOutput cancel(state::AppState& state, const CancelBreakpointInput& input) {
  return action_answer(state.cancel_pending_breakpoint(input.hit_id));
}

}  // namespace corvane::mcp::tools::breakpoint_hits
