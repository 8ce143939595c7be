// Filter evaluation as the request list runs it: every stored exchange on every refresh.

#include <benchmark/benchmark.h>

#include <string>

#include "filter/types.h"
#include "mcp/tools/traffic/privacy.h"
#include "state/events.h"
#include "state/traffic/traffic_store.h"

namespace {

using corvane::filter::types::Combinator;
using corvane::filter::types::FilterValue;
using corvane::filter::types::QueryField;
using corvane::filter::types::QueryRule;
using corvane::filter::types::QueryRuleGroup;
using corvane::state::Events;
using corvane::state::TrafficStore;

void fill(TrafficStore& store) {
  for (int i = 0; i < 10000; ++i) {
    std::string id = store.next_request_id();
    corvane::models::HttpRequest q;
    q.id = id;
    q.method = i % 3 == 0 ? "POST" : "GET";
    q.url = "https://api" + std::to_string(i % 50) + ".example.test/v1/items?page=" + std::to_string(i);
    q.headers = {{"Host", "api.example.test"}, {"Accept", "application/json"}, {"User-Agent", "bench/1.0"}};
    store.emit_request(q);
    corvane::models::HttpResponse r;
    r.request_id = id;
    r.status = i % 10 == 0 ? 404 : 200;
    r.headers = {{"Content-Type", "application/json"}, {"Content-Length", "512"}};
    r.body = std::vector<uint8_t>(512, 'x');
    store.emit_response(r);
  }
}

QueryRule rule(QueryField field, std::string op, FilterValue value) {
  return {"r", field, std::move(op), std::move(value), false};
}

// A typical list filter: a host part, a status class and a method list; about a third passes.
QueryRuleGroup list_query() {
  return {"q",
          Combinator::And,
          {{rule(QueryField::Host, "contains", {std::string("api1")})},
           {rule(QueryField::StatusCode, "equals", {std::string("2xx")})},
           {rule(QueryField::Method, "in", {std::vector<std::string>{"get", "put"}})}},
          false,
          false};
}

void BM_FilteredSummariesOf10000(benchmark::State& state) {
  Events events;
  TrafficStore store(events, {});
  fill(store);
  const auto query = list_query();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto out = store.get_filtered_summaries(&query);
    rows = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FilteredSummariesOf10000)->Unit(benchmark::kMillisecond);

// The same list as an agent asks for it with privacy on: the host rule tests the redacted URL, and a
// header rule the redacted values, each only for the rule that reads it.
void BM_RedactedFilteredSummariesOf10000(benchmark::State& state) {
  Events events;
  TrafficStore store(events, {});
  fill(store);
  auto query = list_query();
  if (state.range(0) == 1)
    query.rules.push_back({rule(QueryField::RequestHeader, "contains", {std::string("bench/")})});
  const auto* shown = corvane::mcp::tools::traffic::privacy::filter_texts(true);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto out = store.get_filtered_summaries(&query, shown);
    rows = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RedactedFilteredSummariesOf10000)
    ->ArgName("headerRule")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The saved-filter badges: five queries counted in one walk.
void BM_CountFiveFiltersOf10000(benchmark::State& state) {
  Events events;
  TrafficStore store(events, {});
  fill(store);
  std::vector<QueryRuleGroup> queries(5, list_query());
  queries[1].rules[0] = {rule(QueryField::Url, "regex", {std::string("items\\?page=\\d+5$")})};
  queries[2].rules[1] = {rule(QueryField::ResponseBody, "contains", {std::string("needle")})};
  queries[3].combinator = Combinator::Or;
  for (auto _ : state) benchmark::DoNotOptimize(store.count_filter_matches(queries));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CountFiveFiltersOf10000)->Unit(benchmark::kMillisecond);

}  // namespace
