// The bodies of the live traffic commands.

#include "commands/traffic.h"

#include <fmt/format.h>

#include "commands/blocking_job.h"
#include "filter/evaluator.h"
#include "state/app_state_services.h"
#include "state/traffic/request_markers.h"
#include "state/traffic/traffic_store.h"

namespace corvane::commands::traffic {

namespace {

state::AppStateServices& services(const State& state) {
  return state::part_of<state::AppStateServices>(*state);
}

}  // namespace

std::optional<models::RequestDetails> get_request_details(const State& state, const std::string& id) {
  return services(state).traffic().get_request_details(id);
}

std::optional<models::RequestDetailsPreview> get_request_details_preview(
    const State& state, const std::string& id, std::optional<uint64_t> body_size_limit) {
  return services(state).traffic().get_request_details_preview(id, body_size_limit.value_or(0));
}

void remove_requests(const State& state, const std::vector<std::string>& ids) {
  services(state).traffic().remove_requests(ids);
}

void clear_requests(const State& state) {
  services(state).request_markers().clear_requests(services(state).traffic());
}

std::vector<models::WebSocketFrame> get_websocket_frames(const State& state, const std::string& id) {
  return services(state).traffic().get_websocket_frames(id);
}

Answer<filter::types::FilterResult> filter_requests(State state, filter::types::QueryRuleGroup query) {
  if (auto checked = filter::evaluator::check_regex_patterns(query); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto& pool = services(state).blocking_pool();
  auto job = run_job(pool, [state = std::move(state), query = std::move(query)] {
    return services(state).traffic().filter_request_ids(query);
  });
  auto result = co_await std::move(job);
  if (!result) co_return std::unexpected(fmt::format("Filter task failed: {}", result.error()));
  co_return std::move(*result);
}

Answer<std::vector<uint64_t>> count_filter_matches(State state,
                                                   std::vector<filter::types::QueryRuleGroup> queries) {
  for (const auto& query : queries)
    if (auto checked = filter::evaluator::check_regex_patterns(query); !checked)
      co_return std::unexpected(std::move(checked.error()));
  auto& pool = services(state).blocking_pool();
  auto job = run_job(pool, [state = std::move(state), queries = std::move(queries)] {
    return services(state).traffic().count_filter_matches(queries);
  });
  auto result = co_await std::move(job);
  if (!result) co_return std::unexpected(fmt::format("Filter count task failed: {}", result.error()));
  co_return std::move(*result);
}

Answer<std::vector<std::string>> search_body_content(State state, std::string search_term,
                                                     bool search_request, bool search_response) {
  if (search_term.empty()) co_return std::vector<std::string>{};
  auto& pool = services(state).blocking_pool();
  auto job = run_job(
      pool, [state = std::move(state), term = std::move(search_term), search_request, search_response] {
        return services(state).traffic().search_body_content(term, search_request, search_response);
      });
  auto result = co_await std::move(job);
  if (!result) co_return std::unexpected(fmt::format("Body search task failed: {}", result.error()));
  co_return std::move(*result);
}

}  // namespace corvane::commands::traffic
