// The state's traffic queries that look beyond the store: the requests no map-local rule answered,
// and request details by where the request is kept.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "models/json_text_read.h"
#include "models/map_local.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_support.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/traffic_store.h"
#include "support/tool_switches.h"

namespace corvane::state {
namespace {

namespace asio = boost::asio;
using models::RequestOrigin;
using models::ToolName;
using testing::put_file;

constexpr const char* kMockRule =
    R"({"id":"m1","name":"mock","urlPattern":"https://api.test/mocked*","enabled":true,)"
    R"("sourceType":"inline","body":"{}"})";

struct TrafficQueriesTest : ::testing::Test {
  // A workspace with one map-local rule and the tool on, in place before the state loads it.
  static bool prepare(const std::filesystem::path& dir) {
    const auto folder = dir / "workspaces" / "ws";
    put_file(dir / "workspaces.json", R"({"activeId":"ws","workspaces":[{"id":"ws","name":"W"}]})");
    put_file(folder / "map_local_rules.json", "[" + std::string(kMockRule) + "]");
    put_file(folder / "tools_enabled.json", R"({"mapLocalEnabled":true,"breakpointsEnabled":false})");
    return true;
  }

  void record(std::string id, std::string url, std::vector<ToolName> request_tools = {},
              std::vector<ToolName> response_tools = {}) {
    models::HttpRequest r;
    r.id = std::move(id);
    r.method = "GET";
    r.url = std::move(url);
    state.traffic().emit_request_record(r, std::move(request_tools), std::move(response_tools), false);
  }
  std::vector<std::string> unmatched_ids(std::optional<std::string_view> session = std::nullopt) {
    std::vector<std::string> ids;
    for (const auto& u : state.map_local_unmatched_requests(session)) ids.push_back(u.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  testing::ScratchHome home;
  const std::filesystem::path& dir = home.data_dir();
  base::ManualClock clock;
  bool prepared = prepare(dir);
  testing::Built built = testing::build_state(dir, clock);
  AppState& state = *built.state;
};

TEST_F(TrafficQueriesTest, UnmatchedRequestsLeaveOutWhatMapLocalAnsweredOrWouldAnswer) {
  ASSERT_TRUE(state.map_local_enabled());
  // The test state loads rules into a recording intake; the engine gets the file's rule here.
  auto rule = models::json_form::from_json_text<models::MapLocalRule>(kMockRule);
  ASSERT_TRUE(rule) << rule.error();
  (void)state.rule_engine()->add(std::move(*rule));
  record("1", "https://api.test/plain");
  record("2", "https://api.test/mocked/a");                     // a rule would answer it now
  record("3", "https://api.test/plain", {ToolName::MapLocal});  // answered when it was made
  record("4", "https://api.test/other", {}, {ToolName::MapLocal});
  models::HttpResponse answer;
  answer.request_id = "1";
  answer.status = 404;
  state.traffic().emit_response(answer);

  const auto rows = state.map_local_unmatched_requests(std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "1");
  EXPECT_EQ(rows[0].method, "GET");
  EXPECT_EQ(rows[0].url, "https://api.test/plain");
  EXPECT_EQ(rows[0].status, 404);
  EXPECT_EQ(rows[0].session_id, std::nullopt);
  EXPECT_EQ(models::json_form::write_compact(rows[0]).find("sessionId"), std::string::npos);

  // With the tool off no rule is asked; the tagged requests stay out whatever the switch.
  corvane::state::ToolSwitchesForTests::set(state, corvane::models::RuleKind::MapLocal, false);
  EXPECT_EQ(unmatched_ids(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(TrafficQueriesTest, UnmatchedRequestsOfOneSessionOnly) {
  record("1", "https://api.test/before");
  auto started = state.start_capture_session("Checkout");
  ASSERT_TRUE(started) << started.error();
  record("2", "https://api.test/during");
  const auto rows = state.map_local_unmatched_requests(started->session.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "2");
  EXPECT_EQ(rows[0].session_id, started->session.id);
  EXPECT_TRUE(unmatched_ids("no-such-session").empty());
  EXPECT_EQ(unmatched_ids(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(TrafficQueriesTest, DetailsByOriginAskTheStoreThatKeepsTheRequest) {
  record("1", "https://api.test/live");
  asio::io_context io;
  const auto ask = [&](std::string id, RequestOrigin origin) {
    auto done =
        asio::co_spawn(io, state.get_request_details_by_origin(std::move(id), origin), asio::use_future);
    io.restart();
    io.run();
    return done.get();
  };
  auto live = ask("1", RequestOrigin::Live);
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->request.url, "https://api.test/live");
  EXPECT_EQ(ask("9", RequestOrigin::Live), RequestDetailsLookupResult{std::nullopt});
  // No saved-request store runs yet: it knows no id.
  EXPECT_EQ(ask("1", RequestOrigin::Saved), RequestDetailsLookupResult{std::nullopt});

  // g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong allocator
  // and warns falsely about these two coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  state.set_request_details_lookup(RequestOrigin::Saved,
                                   [](std::string id) -> asio::awaitable<RequestDetailsLookupResult> {
                                     models::RequestDetails d;
                                     d.request.id = id;
                                     co_return d;
                                   });
  state.set_request_details_lookup(RequestOrigin::Session,
                                   [](std::string) -> asio::awaitable<RequestDetailsLookupResult> {
                                     co_return std::unexpected(std::string("database is locked"));
                                   });
#pragma GCC diagnostic pop
  auto saved = ask("7", RequestOrigin::Saved);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->request.id, "7");
  EXPECT_EQ(ask("7", RequestOrigin::Session),
            RequestDetailsLookupResult{std::unexpected("database is locked")});
}

}  // namespace
}  // namespace corvane::state
