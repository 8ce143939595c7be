#pragma once
// The work queue of fixture generation: the captured requests no Map Local rule answers, collapsed
// into endpoints (one per method and URL glob), busiest first, each with a glob a new Map Local rule
// can take unchanged.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "mcp/tools/traffic/types.h"
#include "mcp/tools/view.h"
#include "models/json_form.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::traffic {

struct ListUnmatchedRequestsInput {
  uint64_t limit = 50;
  std::optional<std::string> session_id;
  bool include_tunnels = false;
  std::optional<McpListView> view = McpListView::Full;

  static constexpr std::string_view kName = "ListUnmatchedRequestsInput";
  static constexpr std::string_view kDoc[] = {"Input for listing endpoints no Map Local rule answers."};
  static constexpr std::string_view kLimitDoc[] = {"Maximum endpoints to return (1-200, defaults to 50)."};
  static constexpr std::string_view kSessionIdDoc[] = {"Restrict to requests captured during this session."};
  static constexpr std::string_view kTunnelsDoc[] = {
      "Include CONNECT entries. These are HTTPS tunnels Corvane did not decrypt, so they",
      "name a host to add to the SSL list rather than an endpoint to mock. Excluded by", "default."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"limit", Write::Always, Read::Default, kLimitDoc}, self.limit);
    visit(Field{"sessionId", Write::Always, Read::Default, kSessionIdDoc}, self.session_id);
    visit(Field{"includeTunnels", Write::Always, Read::Default, kTunnelsDoc}, self.include_tunnels);
    visit(Field{"view", Write::Always, Read::Default, kListViewInputDoc}, self.view);
  }
  friend bool operator==(const ListUnmatchedRequestsInput&, const ListUnmatchedRequestsInput&) = default;
};

struct ListUnmatchedRequestsOutput {
  bool success = false;
  std::vector<types::UnmatchedEndpoint> endpoints;
  uint64_t total_count = 0;
  uint64_t limit = 0;
  bool has_more = false;
  uint64_t unmatched_request_count = 0;
  bool map_local_enabled = false;
  bool sensitive_data_hidden = false;
  std::optional<McpListView> view;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ListUnmatchedRequestsOutput";
  static constexpr std::string_view kDoc[] = {"Output from listing endpoints no Map Local rule answers."};
  static constexpr std::string_view kTotalDoc[] = {"Distinct endpoints before `limit` was applied."};
  static constexpr std::string_view kUnmatchedDoc[] = {
      "Total captured requests behind the returned endpoints."};
  static constexpr std::string_view kMapLocalDoc[] = {
      "Whether Map Local is enabled. When false nothing can match, so every captured", "request is listed."};
  static constexpr std::string_view kHiddenDoc[] = {"Whether URLs were redacted by MCP privacy protection."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"success"}, self.success);
    visit(Field{"endpoints"}, self.endpoints);
    visit(Field{"totalCount", Write::Always, Read::Required, kTotalDoc}, self.total_count);
    visit(Field{"limit"}, self.limit);
    visit(Field{"hasMore"}, self.has_more);
    visit(Field{"unmatchedRequestCount", Write::Always, Read::Required, kUnmatchedDoc},
          self.unmatched_request_count);
    visit(Field{"mapLocalEnabled", Write::Always, Read::Required, kMapLocalDoc}, self.map_local_enabled);
    visit(Field{"sensitiveDataHidden", Write::Always, Read::Required, kHiddenDoc},
          self.sensitive_data_hidden);
    visit(Field{"view", Write::WhenPresent, Read::Optional, kListViewOutputDoc}, self.view);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ListUnmatchedRequestsOutput&, const ListUnmatchedRequestsOutput&) = default;
};

// One endpoint while the call groups its requests.
struct GroupedEndpoint {
  std::string method;
  std::string url_pattern;
  std::string host;
  std::string example_url;
  std::string example_request_id;
  uint64_t count = 0;
  std::set<uint16_t> status_codes;
  base::Timestamp first_seen;
  base::Timestamp last_seen;

  types::UnmatchedEndpoint into_wire(McpListView view) &&;
};

ListUnmatchedRequestsOutput list_unmatched_requests(const state::AppState& state,
                                                    const ListUnmatchedRequestsInput& input);

}  // namespace corvane::mcp::tools::traffic
