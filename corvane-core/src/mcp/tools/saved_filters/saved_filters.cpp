// The saved filter tools.

#include "mcp/tools/saved_filters/saved_filters.h"

#include <utility>

#include "mcp/tools/saved_filters/request_list.h"
#include "mcp/tools/traffic/privacy.h"
#include "models/mcp_types.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "state/traffic/saved_filters.h"

namespace corvane::mcp::tools::saved_filters {

namespace {

constexpr std::string_view kMarkerRefusal =
    "The query holds [REDACTED], which MCP privacy protection showed in place of a credential. Saving it "
    "would store the marker instead of the value, so a filter holding a credential cannot be rewritten over "
    "MCP while privacy protection is on. Edit it in the request list instead";

SavedFilterOutput saved_answer(std::expected<state::SavedFilter, std::string> saved, bool hide_sensitive) {
  SavedFilterOutput out;
  if (!saved) {
    out.error = std::move(saved.error());
    return out;
  }
  out.success = true;
  out.filter = SavedFilterInfo::make(*saved, false, hide_sensitive);
  return out;
}

}  // namespace

SavedFilterInfo SavedFilterInfo::make(const state::SavedFilter& filter, bool compact, bool hide_sensitive) {
  SavedFilterInfo out{filter.id, filter.name, std::nullopt, std::nullopt, std::nullopt};
  if (compact) return out;
  out.query = filter.query;
  if (hide_sensitive) traffic::privacy::for_each_text(*out.query);
  out.created_at = mcp_time_text(filter.created_at);
  out.updated_at = mcp_time_text(filter.updated_at);
  return out;
}

std::optional<std::string> check_query(const filter::types::QueryRuleGroup& query, bool hide_sensitive) {
  if (hide_sensitive && traffic::privacy::query_carries_redaction(query)) return std::string(kMarkerRefusal);
  request_list::Walk walk;
  return walk.group(query, 1);
}

ListSavedFiltersOutput list(const state::AppState& state, McpListView view) {
  const bool hide_sensitive = state.get_mcp_privacy_settings().hide_sensitive_data;
  ListSavedFiltersOutput out;
  for (const auto& filter : state.get_saved_filters())
    out.filters.push_back(SavedFilterInfo::make(filter, view == McpListView::Compact, hide_sensitive));
  out.view = echoed_view(view);
  return out;
}

SavedFilterOutput create(state::AppState& state, const CreateSavedFilterInput& input) {
  const bool hide_sensitive = state.get_mcp_privacy_settings().hide_sensitive_data;
  if (auto refused = check_query(input.query, hide_sensitive))
    return {false, std::nullopt, std::move(refused)};
  return saved_answer(state.create_saved_filter(input.name, input.query), hide_sensitive);
}

SavedFilterOutput update(state::AppState& state, const UpdateSavedFilterInput& input) {
  const bool hide_sensitive = state.get_mcp_privacy_settings().hide_sensitive_data;
  if (auto refused = check_query(input.query, hide_sensitive))
    return {false, std::nullopt, std::move(refused)};
  return saved_answer(state.update_saved_filter(input.id, input.name, input.query), hide_sensitive);
}

}  // namespace corvane::mcp::tools::saved_filters
