#pragma once
// The bodies of the live traffic commands: the records of the traffic store, their removal, their
// WebSocket frames, and the filter and body search over them. The three scans run on the blocking
// pool and answer "… task failed: {}" when their job fails; the others never fail.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter/types.h"
#include "models/exchange.h"
#include "models/request_summary.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::traffic {

using State = std::shared_ptr<state::AppState>;
template <class T>
using Answer = boost::asio::awaitable<std::expected<T, std::string>>;

// Null when the store holds no exchange with the id.
std::optional<models::RequestDetails> get_request_details(const State& state, const std::string& id);
// Bodies longer than the limit (0 when not given) are left out, their sizes kept.
std::optional<models::RequestDetailsPreview> get_request_details_preview(
    const State& state, const std::string& id, std::optional<uint64_t> body_size_limit);
// Ids the store does not hold are skipped; an empty list does nothing.
void remove_requests(const State& state, const std::vector<std::string>& ids);
// Empties the store, its sources, frames and markers and restarts the ids at "1".
void clear_requests(const State& state);
// Oldest first; empty for an id without frames.
std::vector<models::WebSocketFrame> get_websocket_frames(const State& state, const std::string& id);

Answer<filter::types::FilterResult> filter_requests(State state, filter::types::QueryRuleGroup query);
Answer<std::vector<uint64_t>> count_filter_matches(State state,
                                                   std::vector<filter::types::QueryRuleGroup> queries);
// An empty term answers an empty list without starting a job.
Answer<std::vector<std::string>> search_body_content(State state, std::string search_term,
                                                     bool search_request, bool search_response);

}  // namespace corvane::commands::traffic
