// The traffic part's queries of captured exchanges: the Map Local misses and the lookups by origin.

#include <algorithm>
#include <map>
#include <string>

#include "base/ascii.h"
#include "base/unicode.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/hosts/interception_hosts.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::state {

// --- traffic queries ---

std::vector<UnmatchedRequest> AppStateTraffic::map_local_unmatched_requests(
    std::optional<std::string_view> session_id) const {
  // Collects the visitor form below into rows that own their text. The views in a row hold only
  // during its visit, so id, method, URL and session are copied before the walk moves on.
  std::vector<UnmatchedRequest> out;
  for_each_map_local_unmatched_request(session_id, [&](const UnmatchedRequestView& row) {
    std::optional<std::string> session;
    if (row.session_id) session.emplace(*row.session_id);
    out.push_back({std::string(row.id), std::string(row.method), std::string(row.url), row.timestamp,
                   row.status, std::move(session)});
  });
  return out;
}

void AppStateTraffic::for_each_map_local_unmatched_request(
    std::optional<std::string_view> session_id,
    const std::function<void(const UnmatchedRequestView&)>& visit) const {
  // Read once before the walk, so one switch setting judges every row even if it is flipped
  // meanwhile. When it is off, only the tools already recorded on an exchange can exclude it.
  const bool consult_rules = app().map_local_enabled();
  // Lives for this walk only, so the next call sees changed rules. 500 recorded GETs of one short
  // URL put a single question to the rule engine; a POST to that URL is a separate key.
  std::map<std::pair<std::string, std::string>, bool> answered;  // (method, URL) -> a rule matches
  const auto tagged = [](const std::vector<models::ToolName>& tools) {
    return std::find(tools.begin(), tools.end(), models::ToolName::MapLocal) != tools.end();
  };
  const auto rule_matches = [&](const models::HttpRequest& request) {
    // A large URL is asked each time it comes: remembering it would keep a copy of every one.
    if (request.url.size() >= kCountedHeadBytes)
      return fields().rule_engine->has_map_local_match(request.url, request.method);
    // One lookup both finds and inserts; the false is a placeholder that is overwritten at once
    // when the key is new.
    auto [it, fresh] = answered.try_emplace({request.method, request.url}, false);
    if (fresh) it->second = fields().rule_engine->has_map_local_match(request.url, request.method);
    return it->second;
  };
  // The head walk suffices because neither bodies nor their sizes are read here. A record may be
  // seen in place under its shard's read lock, so `visit` must not write to the store.
  fields().traffic.for_each_request_head([&](const models::RequestDetails& d) {
    // An exchange without a session compares unequal to any id, so it is left out whenever a
    // session is asked for.
    if (session_id && d.session_id != *session_id) return;
    // A tag on either side settles it before the costlier rule question, and still counts after
    // the rule is gone.
    if (tagged(d.meta.request_tools) || tagged(d.meta.response_tools)) return;
    if (consult_rules && rule_matches(d.request)) return;
    UnmatchedRequestView row;
    row.id = d.request.id;
    row.method = d.request.method;
    row.url = d.request.url;
    row.timestamp = d.request.timestamp;
    if (d.response) row.status = d.response->status;
    if (d.session_id) row.session_id = *d.session_id;
    visit(row);
  });
}

boost::asio::awaitable<RequestDetailsLookupResult> AppStateTraffic::get_request_details_by_origin(
    std::string id, models::RequestOrigin origin) const {
  // The id is taken by value because the coroutine may outlive the caller's string. Live requests
  // are answered without suspending.
  if (origin == models::RequestOrigin::Live) co_return fields().traffic.get_request_details(id);
  RequestDetailsLookup lookup;
  {
    // The lookup is copied out and the lock released before the await: a mutex held across a
    // suspension could block other threads, or be unlocked on the wrong one.
    std::lock_guard lock(fields().request_lookups_mu);
    lookup = origin == models::RequestOrigin::Saved ? fields().saved_request_lookup
                                                    : fields().session_request_lookup;
  }
  // With no lookup installed the answer is the same empty result as for an unknown id.
  if (!lookup) co_return std::optional<models::RequestDetails>{};
  co_return co_await lookup(std::move(id));
}

void AppStateTraffic::set_request_details_lookup(models::RequestOrigin origin, RequestDetailsLookup lookup) {
  if (origin == models::RequestOrigin::Live) return;  // the live store is the state's own
  // A lookup already under way keeps running on its own copy, so replacing one here does not
  // disturb it.
  std::lock_guard lock(fields().request_lookups_mu);
  (origin == models::RequestOrigin::Saved ? fields().saved_request_lookup : fields().session_request_lookup) =
      std::move(lookup);
}

}  // namespace corvane::state
