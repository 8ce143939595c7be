#pragma once
// The saved filter tools: list, create, replace and remove the named queries the request list offers
// under Filters. The list and its file are the application state's; these tools hold a query written
// over MCP to what the request list can run and show, and, while privacy protection is on, refuse one
// carrying the marker an agent may have been shown in place of a credential.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/types.h"
#include "mcp/tools/view.h"
#include "models/json_form.h"

namespace corvane::state {
class AppState;
struct SavedFilter;
}  // namespace corvane::state

namespace corvane::mcp::tools::saved_filters {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

struct SavedFilterInfo {
  std::string id;
  std::string name;
  std::optional<filter::types::QueryRuleGroup> query;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // The query is redacted with privacy on; the stored filter keeps its real values.
  static SavedFilterInfo make(const state::SavedFilter& filter, bool compact, bool hide_sensitive);

  static constexpr std::string_view kName = "SavedFilterInfo";
  static constexpr std::string_view kDoc[] = {"A saved filter. The compact view keeps `id` and `name`."};
  static constexpr std::string_view kQueryDoc[] = {
      "The advanced query, in the shape `corvane_requests_list` takes as its `filter`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id"}, self.id);
    visit(Field{"name"}, self.name);
    visit(Field{"query", Write::WhenPresent, Read::Optional, kQueryDoc}, self.query);
    visit(Field{"createdAt", Write::WhenPresent, Read::Optional}, self.created_at);
    visit(Field{"updatedAt", Write::WhenPresent, Read::Optional}, self.updated_at);
  }
  friend bool operator==(const SavedFilterInfo&, const SavedFilterInfo&) = default;
};

inline constexpr std::string_view kFilterIdDoc[] = {
    "Saved filter ID returned by `corvane_savedFilters_list`."};
inline constexpr std::string_view kFilterNameDoc[] = {
    "Name shown in the request list. Unique ignoring case; at most 100 characters."};
inline constexpr std::string_view kFilterQueryDoc[] = {
    "Same shape as the `corvane_requests_list` filter, held to what the request list can run",
    "and show. Needs at least one condition, and an id on every condition and group that is",
    "unique within the query."};

struct ListSavedFiltersInput {
  std::optional<McpListView> view = McpListView::Full;

  static constexpr std::string_view kName = "ListSavedFiltersInput";
  static constexpr std::string_view kDoc[] = {"Input for listing saved filters."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListSavedFiltersInput&, const ListSavedFiltersInput&) = default;
};

struct CreateSavedFilterInput {
  std::string name;
  filter::types::QueryRuleGroup query;

  static constexpr std::string_view kName = "CreateSavedFilterInput";
  static constexpr std::string_view kDoc[] = {"Input for saving a new filter."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"name", Write::Always, Read::Required, kFilterNameDoc}, self.name);
    visit(Field{"query", Write::Always, Read::Required, kFilterQueryDoc}, self.query);
  }
  friend bool operator==(const CreateSavedFilterInput&, const CreateSavedFilterInput&) = default;
};

struct UpdateSavedFilterInput {
  std::string id;
  std::string name;
  filter::types::QueryRuleGroup query;

  static constexpr std::string_view kName = "UpdateSavedFilterInput";
  static constexpr std::string_view kDoc[] = {"Input for replacing a saved filter's name and query."};
  static constexpr std::string_view kQueryDoc[] = {
      "Replaces the stored query. Held to the same rules as on create."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kFilterIdDoc}, self.id);
    visit(Field{"name", Write::Always, Read::Required, kFilterNameDoc}, self.name);
    visit(Field{"query", Write::Always, Read::Required, kQueryDoc}, self.query);
  }
  friend bool operator==(const UpdateSavedFilterInput&, const UpdateSavedFilterInput&) = default;
};

struct RemoveSavedFilterInput {
  std::string id;

  static constexpr std::string_view kName = "RemoveSavedFilterInput";
  static constexpr std::string_view kDoc[] = {"Input for deleting a saved filter."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"id", Write::Always, Read::Required, kFilterIdDoc}, self.id);
  }
  friend bool operator==(const RemoveSavedFilterInput&, const RemoveSavedFilterInput&) = default;
};

struct ListSavedFiltersOutput {
  bool success = true;
  std::vector<SavedFilterInfo> filters;
  std::optional<McpListView> view;

  static constexpr std::string_view kName = "ListSavedFiltersOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing saved filters."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"filters"}, self.filters);
    visit(Field{"view", Write::WhenPresent, Read::Optional, kListViewOutputDoc}, self.view);
  }
  friend bool operator==(const ListSavedFiltersOutput&, const ListSavedFiltersOutput&) = default;
};

struct SavedFilterOutput {
  bool success = false;
  std::optional<SavedFilterInfo> filter;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "SavedFilterOutput";
  static constexpr std::string_view kDoc[] = {"Output from creating or updating a saved filter."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"filter", Write::WhenPresent, Read::Optional}, self.filter);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const SavedFilterOutput&, const SavedFilterOutput&) = default;
};

struct RemoveSavedFilterOutput {
  bool success = false;
  std::string id;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "RemoveSavedFilterOutput";
  static constexpr std::string_view kDoc[] = {"Output from deleting a saved filter."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"id"}, self.id);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const RemoveSavedFilterOutput&, const RemoveSavedFilterOutput&) = default;
};

// The redaction marker (with privacy on), then the request-list rules; the first message.
std::optional<std::string> check_query(const filter::types::QueryRuleGroup& query, bool hide_sensitive);

ListSavedFiltersOutput list(const state::AppState& state, McpListView view);
SavedFilterOutput create(state::AppState& state, const CreateSavedFilterInput& input);
SavedFilterOutput update(state::AppState& state, const UpdateSavedFilterInput& input);

}  // namespace corvane::mcp::tools::saved_filters
