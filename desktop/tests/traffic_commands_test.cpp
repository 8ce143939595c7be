// The live traffic, body, marker and diff command bodies over a real application state: what each
// answers, and the events and records it leaves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "command_fixture.h"
#include "commands/bodies.h"
#include "commands/breakpoints.h"
#include "commands/diff.h"
#include "commands/markers.h"
#include "commands/traffic.h"
#include "filter/types.h"
#include "storage/saved_request_repository.h"

namespace corvane::commands {
namespace {

using filter::types::QueryRuleGroup;
using testing::json_of;
using testing::read_as;

class TrafficCommandsTest : public testing::CommandFixture {};

TEST_F(TrafficCommandsTest, DetailsAndPreviewsCopyTheStoredRecord) {
  const auto id = capture("http://api.test/a", "hello");
  respond(id, "");
  auto details = traffic::get_request_details(state_, id);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->request.url, "http://api.test/a");
  EXPECT_FALSE(traffic::get_request_details(state_, "999"));
  EXPECT_FALSE(traffic::get_request_details_preview(state_, "999", 10));

  // Without a limit only empty bodies stay; a limit equal to a body's length keeps it.
  const auto bare = json_of(*traffic::get_request_details_preview(state_, id, std::nullopt));
  EXPECT_FALSE(bare.at("request").contains("body") && !bare.at("request").at("body").is_null());
  EXPECT_EQ(bare.at("requestBodySize"), 5);
  EXPECT_EQ(bare.at("response").at("body"), nlohmann::json::array());
  const auto kept = json_of(*traffic::get_request_details_preview(state_, id, 5));
  EXPECT_EQ(kept.at("request").at("body").size(), 5u);
}

TEST_F(TrafficCommandsTest, RemovingAndClearingAnnounceWhatChanged) {
  const auto first = capture("http://a.test/1");
  const auto second = capture("http://a.test/2");
  forget_events();
  traffic::remove_requests(state_, {});
  EXPECT_TRUE(sink_->emitted().empty());
  traffic::remove_requests(state_, {first, "no-such-id"});
  EXPECT_EQ(sink_->payloads_of("proxy:requests-removed"),
            std::vector<std::string>{R"([")" + first + R"("])"});
  EXPECT_FALSE(traffic::get_request_details(state_, first));
  EXPECT_TRUE(traffic::get_request_details(state_, second));
  EXPECT_TRUE(traffic::get_websocket_frames(state_, second).empty());

  ASSERT_TRUE(markers::add_request_marker(state_));
  forget_events();
  traffic::clear_requests(state_);
  const std::vector<std::string> order = {"request-markers:updated", "proxy:cleared"};
  auto names = event_names();
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.starts_with("traffic"); }),
              names.end());
  EXPECT_EQ(names, order);
  EXPECT_TRUE(markers::get_request_markers(state_).markers.empty());
  // Ids start again, and a marker before the first new capture sits after "0".
  auto marker = markers::add_request_marker(state_);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->markers.at(0).after_request_id, "0");
  EXPECT_EQ(capture("http://a.test/3"), "1");
}

TEST_F(TrafficCommandsTest, FilterAndCountRunTheQueriesOverTheLiveRecords) {
  capture("http://api.test/a");
  capture("http://other.test/b");
  const auto on_api = read_as<QueryRuleGroup>(
      R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"host","operator":"equals","value":"api.test"}]})");
  auto muted = on_api;
  muted.muted = true;

  auto matched = run(traffic::filter_requests(state_, on_api));
  ASSERT_TRUE(matched) << matched.error();
  EXPECT_EQ(matched->matching_ids, std::vector<std::string>{"1"});
  EXPECT_EQ(matched->total_count, 2u);
  auto everything = run(traffic::filter_requests(state_, muted));
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->matching_ids.size(), 2u);

  EXPECT_EQ(*run(traffic::count_filter_matches(state_, {})), std::vector<uint64_t>{});
  EXPECT_EQ(*run(traffic::count_filter_matches(state_, {on_api, on_api, muted})),
            (std::vector<uint64_t>{1, 1, 2}));

  // A pattern the engine refuses is an error in its words, not a filter that shows nothing.
  const auto bad = read_as<QueryRuleGroup>(
      R"({"id":"g","combinator":"and","rules":[{"id":"r","field":"url","operator":"regex","value":"a{2,1}"}]})");
  const std::string refusal = "Condition 'r': invalid regular expression: invalid repetition size: {2,1}";
  EXPECT_EQ(run(traffic::filter_requests(state_, bad)), std::unexpected(refusal));
  EXPECT_EQ(run(traffic::count_filter_matches(state_, {on_api, bad})), std::unexpected(refusal));
}

TEST_F(TrafficCommandsTest, BodySearchFollowsTheFlagsAndSkipsBinaryBodies) {
  const auto json = capture("http://a.test/json");
  respond(json, R"({"type":"json"})");
  const auto html = capture("http://a.test/html", std::nullopt, {{"Content-Type", "text/html"}});
  const auto binary = capture("http://a.test/bin", std::string("needle\xff", 7));
  const auto pending = capture("http://a.test/pending", "needle");
  (void)binary;
  struct Case {
    std::string term;
    bool request, response;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", true, true, {}},
      {"JSON", false, false, {}},
      {"JSON", false, true, {json}},
      {"content-type: text/html", true, false, {html}},
      {"needle", true, false, {pending}},  // the body that is not UTF-8 is never searched
      {"needle", false, true, {}},         // a response not yet arrived is never found
  };
  for (const auto& c : cases) {
    auto found = run(traffic::search_body_content(state_, c.term, c.request, c.response));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.ids) << "'" << c.term << "' " << c.request << c.response;
  }
}

TEST_F(TrafficCommandsTest, BodyCommandsSelectOneBodyAsRecorded) {
  const auto id = capture("http://a.test/", std::string("A\xff"
                                                        "B",
                                                        3));
  const auto empty = capture("http://a.test/empty", "");
  respond(empty, std::nullopt);
  struct Case {
    std::string id, kind;
    std::optional<models::RequestOrigin> origin;
    std::string answer;  // the text, "null", or "error: ..."
  };
  const std::vector<Case> cases = {
      {"no-such-id", "neither", std::nullopt, "null"},  // the kind is not looked at
      {id, "Response", std::nullopt, "error: Invalid body kind"},
      {id, "response", std::nullopt, "null"},  // no response yet
      {id, "request", models::RequestOrigin::Live,
       "A\xEF\xBF\xBD"
       "B"},
      {empty, "request", std::nullopt, ""},
      {empty, "response", std::nullopt, "null"},  // an absent body
  };
  for (const auto& c : cases) {
    auto text = run(bodies::get_details_body_text(state_, c.id, c.kind, c.origin));
    const std::string got = !text ? "error: " + text.error() : !*text ? "null" : (*text)->text;
    EXPECT_EQ(got, c.answer) << c.id << " " << c.kind;
  }
  auto three = run(bodies::get_details_body_text(state_, id, "request", std::nullopt));
  EXPECT_EQ((*three)->byte_length, 3u);
  auto bytes = run(bodies::get_details_body_bytes(state_, empty, "request", std::nullopt));
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(json_of(**bytes), nlohmann::json({{"bodyBase64", ""}, {"byteLength", 0}}));
}

TEST_F(TrafficCommandsTest, ByteViewStopsAtTenMebibytes) {
  const std::size_t limit = 10'485'760;
  models::RequestDetails details;
  details.request.body = models::Bytes(limit, 'x');
  auto at = bodies::body_bytes_from_details(details, "request");
  ASSERT_TRUE(at && *at);
  EXPECT_EQ((*at)->byte_length, limit);
  details.request.body->push_back('x');
  EXPECT_EQ(bodies::body_bytes_from_details(details, "request").error(),
            "Body is too large to preview. Maximum preview size is 10485760 bytes.");
  // The text view has no limit.
  EXPECT_TRUE(bodies::body_text_from_details(details, "request"));
}

TEST_F(TrafficCommandsTest, SavedRequestsAnswerFromTheirDatabase) {
  const auto id = capture("http://a.test/saved", std::string(1024, 'q'));
  respond(id, std::string(1025, 'r'));
  // Straight into "quorlin.db": saving through the state asks for an intercepted HTTPS exchange.
  auto repository = run(state_->saved_request_repository());
  ASSERT_TRUE(repository) << repository.error();
  auto saved = (*repository)->save_request(*traffic::get_request_details(state_, id));
  ASSERT_TRUE(saved);
  auto preview = run(bodies::get_saved_request_details_preview(state_, saved->row.id, 1024));
  ASSERT_TRUE(preview && *preview) << (preview ? "" : preview.error());
  const auto json = json_of(**preview);
  EXPECT_EQ(json.at("request").at("body").size(), 1024u);
  EXPECT_EQ(json.at("responseBodySize"), 1025);
  EXPECT_TRUE(!json.at("response").contains("body") || json.at("response").at("body").is_null());
  // The limit is bound as a signed 64-bit number: the largest unsigned one keeps every body.
  auto unbounded = run(bodies::get_saved_request_details_preview(state_, saved->row.id, UINT64_MAX));
  EXPECT_EQ(json_of(**unbounded).at("response").at("body").size(), 1025u);
  auto bare = run(bodies::get_saved_request_details_preview(state_, saved->row.id, std::nullopt));
  EXPECT_EQ(json_of(**bare).at("requestBodySize"), 1024);
  EXPECT_FALSE(*run(bodies::get_saved_request_details(state_, "no-such-id")));
  EXPECT_FALSE(*run(bodies::get_saved_request_details_preview(state_, "no-such-id", std::nullopt)));
  auto text =
      run(bodies::get_details_body_text(state_, saved->row.id, "response", models::RequestOrigin::Saved));
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->byte_length, 1025u);

  // The same request from two stores is two entries of the diff pool.
  ASSERT_TRUE(run(diff::add_to_diff(state_, id, models::RequestOrigin::Live)));
  auto both = run(diff::add_to_diff(state_, saved->row.id, models::RequestOrigin::Saved));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->entries.size(), 2u);
}

TEST_F(TrafficCommandsTest, MarkersTakeTheLowestFreeNumberUpToTen) {
  capture("http://a.test/");
  for (int n = 0; n < 10; ++n) {
    auto added = markers::add_request_marker(state_);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->markers.back().number, n);
    EXPECT_EQ(added->markers.back().after_request_id, "1");
  }
  EXPECT_EQ(markers::add_request_marker(state_).error(), "At most 10 request markers can be added");
  const auto snapshot = markers::get_request_markers(state_);
  EXPECT_EQ(snapshot.revision, 10u);
  forget_events();
  EXPECT_EQ(markers::remove_request_marker(state_, "no-such-marker"), snapshot);
  EXPECT_TRUE(sink_->emitted().empty());
  const auto third = snapshot.markers.at(3).id;
  EXPECT_EQ(markers::remove_request_marker(state_, third).revision, 11u);
  EXPECT_EQ(markers::add_request_marker(state_)->markers.back().number, 3);
  EXPECT_EQ(count_of("request-markers:updated"), 2u);
}

TEST_F(TrafficCommandsTest, DiffPoolFillsItsSidesAndStopsAtFifty) {
  using state::DiffPoolError;
  std::vector<std::string> ids;
  for (int i = 0; i < 51; ++i) {
    ids.push_back(capture("http://a.test/" + std::to_string(i), "body"));
    respond(ids.back(), "answer");
  }
  auto first = run(diff::add_to_diff(state_, ids[0], models::RequestOrigin::Live));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->entries.at(0).version, 1u);
  EXPECT_EQ(first->left_id, first->entries.at(0).id);
  EXPECT_FALSE(first->right_id);
  auto second = run(diff::add_to_diff(state_, ids[1], models::RequestOrigin::Live));
  EXPECT_EQ(second->right_id, second->entries.at(1).id);
  auto third = run(diff::add_to_diff(state_, ids[2], models::RequestOrigin::Live));
  EXPECT_EQ(third->left_id, second->left_id);
  EXPECT_EQ(third->right_id, second->right_id);
  // The same capture again refreshes its entry in place.
  auto again = run(diff::add_to_diff(state_, ids[0], models::RequestOrigin::Live));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries.size(), 3u);
  EXPECT_EQ(again->entries.at(0).id, first->entries.at(0).id);
  EXPECT_EQ(again->entries.at(0).version, 4u);
  EXPECT_EQ(again->left_id, third->left_id);

  EXPECT_EQ(run(diff::add_to_diff(state_, "no-such-id", models::RequestOrigin::Live)).error().kind,
            DiffPoolError::Kind::RequestNotFound);
  for (int i = 3; i < 50; ++i)
    ASSERT_TRUE(run(diff::add_to_diff(state_, ids[i], models::RequestOrigin::Live)));
  const auto full = diff::get_diff_pool(state_);
  EXPECT_EQ(full.entries.size(), 50u);
  const auto refused = run(diff::add_to_diff(state_, ids[50], models::RequestOrigin::Live));
  ASSERT_FALSE(refused);
  std::string error_json;
  ASSERT_TRUE(state::write_json(error_json, refused.error()));
  EXPECT_EQ(nlohmann::json::parse(error_json), nlohmann::json({{"type", "poolFull"}, {"max", 50}}));
  EXPECT_EQ(diff::get_diff_pool(state_).revision, full.revision);
  EXPECT_TRUE(run(diff::add_to_diff(state_, ids[7], models::RequestOrigin::Live)));

  auto missing =
      diff::update_diff_pool(state_, state::diff_action::Assign{"no-such-entry", state::DiffSide::Left});
  EXPECT_EQ(missing.error().kind, DiffPoolError::Kind::EntryNotFound);
  // Removing an id the pool does not hold changes nothing and succeeds.
  const auto revision = diff::get_diff_pool(state_).revision;
  EXPECT_EQ(diff::update_diff_pool(state_, state::diff_action::Remove{"no-such-entry"})->revision, revision);
  const auto preview = diff::get_diff_entry_details(state_, first->entries.at(0).id, 0);
  ASSERT_TRUE(preview);
  EXPECT_EQ(json_of(*preview).at("responseBodySize"), 6);
  EXPECT_FALSE(diff::get_diff_entry_details(state_, "no-such-entry", 0));
}

TEST_F(TrafficCommandsTest, APausedExchangeIsActedOnOnce) {
  const auto id = capture("http://a.test/paused");
  auto waiting = boost::asio::co_spawn(
      runtime_.io(),
      state_->wait_for_breakpoint("rule", id, "GET", "http://a.test/paused", {}, std::nullopt, std::nullopt,
                                  models::BreakpointPhase::Request),
      boost::asio::use_future);
  ASSERT_TRUE(sink_->wait_for("breakpoint:hit", 1));
  const auto hit =
      nlohmann::json::parse(sink_->payloads_of("breakpoint:hit").at(0)).at("id").get<std::string>();
  models::BreakpointAction action;
  action.hit_id = hit;
  action.continue_request = true;
  action.status_code = 418;
  EXPECT_TRUE(breakpoints::continue_breakpoint(state_, action));
  EXPECT_FALSE(breakpoints::continue_breakpoint(state_, action));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto delivered = waiting.get();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->status_code, 418);
  EXPECT_EQ(count_of("breakpoint:resolved"), 1u);
  breakpoints::cancel_breakpoint(state_, hit);
  breakpoints::cancel_breakpoint(state_, "no-such-hit");
  EXPECT_EQ(count_of("breakpoint:resolved"), 1u);
  EXPECT_EQ(breakpoints::e2e_expire_breakpoint().error(),
            "e2e_expire_breakpoint is only available in debug builds");
}

}  // namespace
}  // namespace corvane::commands
