// Filter queries over the stored traffic: matching rows kept, run reports, every group counted in
// one walk, and queries running beside writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "state/traffic/traffic_store.h"

namespace corvane::state {
namespace {

using filter::types::Combinator;
using filter::types::FilterValue;
using filter::types::QueryField;
using filter::types::QueryRule;
using filter::types::QueryRuleGroup;

// Builds one-rule filter groups and runs them against a small fixed store. The fixture records six
// requests whose method, host and response follow from the loop index, so each expected id or
// count can be worked out by hand. The tests hand a group to the store's queries for summaries,
// ids and counts, and the last one does so while another thread keeps recording.
QueryRuleGroup query(QueryField field, std::string op, FilterValue value, bool muted = false) {
  return {
      "q", Combinator::And, {{QueryRule{"r", field, std::move(op), std::move(value), false}}}, false, muted};
}

struct FilterQueriesTest : ::testing::Test {
  FilterQueriesTest() {
    // Odd ids are GET and even ones POST. The remainder by three gives h1 to ids 1 and 4, h2 to 2
    // and 5, h0 to 3 and 6. Ids 1 to 4 get a response, 500 for id 1 and 200 for the rest, while 5
    // and 6 stay pending.
    for (int i = 1; i <= 6; ++i) {
      models::HttpRequest q;
      q.id = store.next_request_id();
      q.method = i % 2 ? "GET" : "POST";
      q.url = "https://h" + std::to_string(i % 3) + ".test/";
      store.emit_request(q);
      if (i <= 4) {
        models::HttpResponse r;
        r.request_id = q.id;
        r.status = i == 1 ? 500 : 200;
        store.emit_response(r);
      }
    }
  }
  static std::vector<std::string> sorted_ids(std::vector<std::string> ids) {
    std::ranges::sort(ids);
    return ids;
  }
  static std::vector<std::string> ids_of(const std::vector<models::RequestSummary>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return sorted_ids(ids);
  }

  base::ManualClock clock;
  Events events;
  // The events and the clock are declared before the store because its initializer takes a
  // reference to one and the address of the other.
  TrafficStore store{events, [this] {
                       TrafficStore::Options o;
                       o.clock = &clock;
                       return o;
                     }()};
};

TEST_F(FilterQueriesTest, FilteredSummariesKeepOnlyMatchingRows) {
  const auto gets = query(QueryField::Method, "equals", {std::string("get")});
  EXPECT_EQ(ids_of(store.get_filtered_summaries(&gets)), (std::vector<std::string>{"1", "3", "5"}));
  const auto muted = query(QueryField::Method, "equals", {std::string("none")}, true);
  // No request has the method "none", so six rows show that a muted group filters nothing out.
  EXPECT_EQ(store.get_filtered_summaries(&muted).size(), 6u);
  EXPECT_EQ(store.get_filtered_summaries(nullptr).size(), 6u);
  // A row is the one the full listing builds.
  const auto pending = query(QueryField::StatusCode, "isEmpty", {std::string()});
  auto rows = store.get_filtered_summaries(&pending);
  auto all = store.get_all_summaries();
  std::erase_if(all, [](const auto& r) { return r.id != "5" && r.id != "6"; });
  std::ranges::sort(rows, {}, &models::RequestSummary::id);
  std::ranges::sort(all, {}, &models::RequestSummary::id);
  EXPECT_EQ(rows, all);
}

TEST_F(FilterQueriesTest, FilterRequestIdsReportsTheRun) {
  const auto host = query(QueryField::Host, "equals", {std::string("h1.test")});
  const auto result = store.filter_request_ids(host);
  EXPECT_EQ(sorted_ids(result.matching_ids), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(result.total_count, 6u);
  // The manual clock is not moved during the query, so the measured time is exactly zero.
  EXPECT_EQ(result.filter_time_ms, 0u);
}

TEST_F(FilterQueriesTest, CountsEveryGroupInOneWalk) {
  EXPECT_TRUE(store.count_filter_matches({}).empty());
  std::vector<QueryRuleGroup> groups = {
      query(QueryField::StatusCode, "equals", {std::string("5xx")}),
      query(QueryField::Method, "equals", {std::string("nothing")}, true),  // muted: counts all
      {"empty", Combinator::Or, {}, true, false},                           // tests nothing: counts all
      query(QueryField::Url, "regex", {std::string("(")}),
  };
  // Counts keep the order of the groups. Only id 1 has a 5xx status, and the unclosed parenthesis
  // is no valid regex, so that group counts nothing and the others are still counted.
  EXPECT_EQ(store.count_filter_matches(groups), (std::vector<uint64_t>{1, 6, 6, 0}));
}

TEST_F(FilterQueriesTest, QueriesRunBesideWriters) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      models::HttpRequest q;
      q.id = store.next_request_id();
      q.method = "GET";
      q.url = "https://w.test/";
      store.emit_request(q);
    }
    done = true;
  });
  const auto gets = query(QueryField::Method, "equals", {std::string("get")});
  while (!done) {
    for (const auto& row : store.get_filtered_summaries(&gets)) ASSERT_EQ(row.method, "GET");
    // The fixture's GETs 1, 3 and 5 are stored before the writer starts, so a count can't be below
    // three; with the writer's 2000 the final total is 2003.
    ASSERT_GE(store.count_filter_matches({gets})[0], 3u);
  }
  writer.join();
  EXPECT_EQ(store.filter_request_ids(gets).matching_ids.size(), 2003u);
}

}  // namespace
}  // namespace corvane::state
