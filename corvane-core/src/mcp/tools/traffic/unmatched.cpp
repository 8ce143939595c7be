// The work queue of fixture generation.

#include "mcp/tools/traffic/unmatched.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/url.h"
#include "mcp/tools/traffic/endpoint_pattern.h"
#include "mcp/tools/traffic/traffic_log.h"
#include "models/mcp_types.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"

namespace corvane::mcp::tools::traffic {

namespace {

struct EndpointKey {
  std::string method;
  std::string pattern;
  bool operator==(const EndpointKey&) const = default;
};

struct EndpointKeyHash {
  std::size_t operator()(const EndpointKey& key) const {
    const std::size_t a = std::hash<std::string>{}(key.method);
    return a ^ (std::hash<std::string>{}(key.pattern) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

std::string host_of_url(std::string_view url) {
  const auto parsed = base::parse_url(url);
  if (!parsed) return {};
  return std::string(parsed->host());
}

}  // namespace

types::UnmatchedEndpoint GroupedEndpoint::into_wire(McpListView view) && {
  types::UnmatchedEndpoint out;
  out.method = std::move(method);
  out.url_pattern = std::move(url_pattern);
  out.example_request_id = std::move(example_request_id);
  if (view == McpListView::Compact) return out;
  out.host = std::move(host);
  out.example_url = std::move(example_url);
  out.count = count;
  out.first_seen = mcp_time_text(first_seen);
  out.last_seen = mcp_time_text(last_seen);
  out.status_codes = std::vector<uint16_t>(status_codes.begin(), status_codes.end());
  return out;
}

ListUnmatchedRequestsOutput list_unmatched_requests(const state::AppState& state,
                                                    const ListUnmatchedRequestsInput& input) {
  ListUnmatchedRequestsOutput out;
  out.sensitive_data_hidden = state.get_mcp_privacy_settings().hide_sensitive_data;
  out.map_local_enabled = state.map_local_enabled();
  out.limit = input.limit;
  const McpListView view = input.view.value_or(McpListView::Full);
  out.view = echoed_view(view);
  if (auto refused = limit_refusal(input.limit)) {
    out.error = std::move(refused);
    return out;
  }

  std::optional<std::string_view> session;
  if (input.session_id) session = *input.session_id;
  // Grouped as the walk meets each request, so no URL is kept but the groups' own: a walk over
  // large heads in the spool holds one of them at a time. The compact view shows no example URL or
  // host, so it keeps none.
  const bool full = view != McpListView::Compact;
  std::unordered_map<EndpointKey, GroupedEndpoint, EndpointKeyHash> groups;
  state.for_each_map_local_unmatched_request(session, [&](const state::UnmatchedRequestView& row) {
    if (!input.include_tunnels && row.method == "CONNECT") return;
    ++out.unmatched_request_count;
    std::string url = shown_url(row.url, out.sensitive_data_hidden);
    std::string pattern = endpoint_pattern(url);
    auto [it, fresh] = groups.try_emplace(EndpointKey{std::string(row.method), pattern});
    GroupedEndpoint& group = it->second;
    if (fresh) {
      group.method = row.method;
      group.url_pattern = std::move(pattern);
      if (full) group.host = host_of_url(url);
      if (full) group.example_url = std::move(url);
      group.example_request_id = row.id;
      group.count = 1;
      group.first_seen = group.last_seen = row.timestamp;
    } else {
      ++group.count;
      if (row.timestamp < group.first_seen) group.first_seen = row.timestamp;
      if (row.timestamp > group.last_seen) {
        group.last_seen = row.timestamp;
        if (full) group.example_url = std::move(url);
        group.example_request_id = row.id;
      }
    }
    if (row.status) group.status_codes.insert(*row.status);
  });

  std::vector<GroupedEndpoint> sorted;
  sorted.reserve(groups.size());
  for (auto& [key, group] : groups) sorted.push_back(std::move(group));
  std::sort(sorted.begin(), sorted.end(), [](const GroupedEndpoint& a, const GroupedEndpoint& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.url_pattern != b.url_pattern) return a.url_pattern < b.url_pattern;
    return a.method < b.method;
  });
  out.total_count = sorted.size();
  const std::size_t kept = std::min<std::size_t>(sorted.size(), static_cast<std::size_t>(input.limit));
  out.has_more = out.total_count > kept;
  out.endpoints.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.endpoints.push_back(std::move(sorted[i]).into_wire(view));
  out.success = true;
  return out;
}

}  // namespace corvane::mcp::tools::traffic
