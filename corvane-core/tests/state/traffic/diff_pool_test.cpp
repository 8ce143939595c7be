// The diff pool of two exchanges: filling and refreshing its sides, a full pool, actions that move
// sides and announce only changes, its action JSON, and snapshots with previews.
#include "state/traffic/diff_pool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/recording_event_sink.h"

namespace corvane::state {
namespace {

using diff_action::Assign;

models::RequestDetails details(std::string id, uint64_t sequence) {
  models::RequestDetails d;
  d.request.id = std::move(id);
  d.request.method = "GET";
  d.request.url = "https://a.test/" + d.request.id;
  d.response = models::HttpResponse{};
  d.response->body = models::Bytes(100, 'x');
  d.capture_sequence = sequence;
  return d;
}

DiffOriginKey live(std::string id, uint64_t sequence) {
  return {std::move(id), sequence, models::RequestOrigin::Live};
}

struct DiffPoolTest : ::testing::Test {
  DiffPoolTest() { events.connect(sink); }
  // Adds the live exchange with that id and sequence; returns the entry id.
  std::string add(std::string id, uint64_t sequence = 1) {
    auto s = pool.add_to_diff(live(id, sequence), details(id, sequence));
    EXPECT_TRUE(s);
    return s ? s->entries.back().id : "";
  }
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  Events events;
  DiffPoolState pool{events};
};

TEST_F(DiffPoolTest, FirstTwoAddsFillTheSidesAndARepeatRefreshesInPlace) {
  std::string a = add("1");
  std::string b = add("2");
  std::string c = add("3");
  auto s = pool.get_diff_pool();
  EXPECT_EQ(s.left_id, a);
  EXPECT_EQ(s.right_id, b);
  EXPECT_EQ(s.revision, 3u);

  auto again = pool.add_to_diff(live("1", 1), details("1", 1));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->entries.size(), 3u);
  EXPECT_EQ(again->entries[0].id, a);
  EXPECT_EQ(again->entries[0].version, 4u);
  EXPECT_EQ(again->left_id, a);
  // Same request id after a clear is another exchange.
  add("1", 99);
  EXPECT_EQ(pool.get_diff_pool().entries.size(), 4u);
  EXPECT_EQ(sink->payloads_of("diff:updated").size(), 5u);
  (void)c;
}

TEST_F(DiffPoolTest, FullPoolRefusesNewExchangesButRefreshesKnownOnes) {
  for (int i = 0; i < 50; ++i) add(std::to_string(i));
  auto full = pool.add_to_diff(live("new", 1), details("new", 1));
  ASSERT_FALSE(full);
  std::string text;
  ASSERT_TRUE(write_json(text, full.error()));
  EXPECT_EQ(text, R"({"type":"poolFull","max":50})");
  EXPECT_EQ(pool.get_diff_pool().revision, 50u);
  EXPECT_TRUE(pool.add_to_diff(live("7", 1), details("7", 1)));
}

TEST_F(DiffPoolTest, ActionsMoveSidesAndOnlyChangesAreAnnounced) {
  std::string a = add("1");
  std::string b = add("2");
  sink->clear();

  struct Step {
    DiffPoolAction action;
    std::optional<std::string> left, right;
    bool changed;
  } steps[] = {
      {Assign{b, DiffSide::Left}, b, a, true},
      {Assign{b, DiffSide::Left}, b, a, false},
      {diff_action::Swap{}, a, b, true},
      {diff_action::ClearSide{DiffSide::Right}, a, std::nullopt, true},
      {diff_action::ClearSide{DiffSide::Right}, a, std::nullopt, false},
      {Assign{a, DiffSide::Right}, std::nullopt, a, true},
      {diff_action::Remove{"unknown"}, std::nullopt, a, false},
      {diff_action::Remove{a}, std::nullopt, std::nullopt, true},
      {diff_action::Clear{}, std::nullopt, std::nullopt, true},
      {diff_action::Clear{}, std::nullopt, std::nullopt, false},
  };
  uint64_t revision = pool.get_diff_pool().revision;
  std::size_t announced = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto s = pool.update_diff_pool(steps[i].action);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->left_id, steps[i].left) << i;
    EXPECT_EQ(s->right_id, steps[i].right) << i;
    if (steps[i].changed) ++revision, ++announced;
    EXPECT_EQ(s->revision, revision) << i;
    EXPECT_EQ(sink->payloads_of("diff:updated").size(), announced) << i;
  }
  auto missing = pool.update_diff_pool(Assign{"nope", DiffSide::Left});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DiffPoolError::Kind::EntryNotFound);
}

TEST(DiffPoolActionJson, ReadsEveryVariantAndNamesWhatWasExpected) {
  struct Case {
    const char* text;
    std::expected<DiffPoolAction, std::string> read;
  } cases[] = {
      {R"({"type":"remove","id":"e1"})", diff_action::Remove{"e1"}},
      {R"({"side":"right","type":"assign","id":"e1"})", Assign{"e1", DiffSide::Right}},
      {R"({"type":"clearSide","side":"left"})", diff_action::ClearSide{DiffSide::Left}},
      {R"({"type":"swap"})", diff_action::Swap{}},
      {R"({"type":"clear","extra":1})", diff_action::Clear{}},
      {R"(["assign","e2","left"])", Assign{"e2", DiffSide::Left}},
      {R"({"type":"assign","id":"e1","side":"top"})",
       std::unexpected("unknown variant `top`, expected `left` or `right`")},
      {R"({"type":"assign","side":"left"})", std::unexpected("missing field `id`")},
      {R"({"type":"move"})",
       std::unexpected(
           "unknown variant `move`, expected one of `remove`, `assign`, `clearSide`, `swap`, `clear`")},
      {R"({"id":"e1"})", std::unexpected("missing field `type`")},
      {R"(["remove"])",
       std::unexpected("invalid length 0, expected struct variant DiffPoolAction::Remove with 1 element")},
      {R"(["assign","e1"])",
       std::unexpected("invalid length 1, expected struct variant DiffPoolAction::Assign with 2 elements")},
      {R"(["clearSide"])",
       std::unexpected("invalid length 0, expected struct variant DiffPoolAction::ClearSide with 1 element")},
      {R"("swap")",
       std::unexpected("invalid type: string \"swap\", expected internally tagged enum DiffPoolAction")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_diff_pool_action(nlohmann::json::parse(c.text)), c.read) << c.text;
  EXPECT_EQ(read_diff_side("right"), DiffSide::Right);
  EXPECT_EQ(read_diff_side("Left"), std::unexpected("unknown variant `Left`, expected `left` or `right`"));
}

TEST_F(DiffPoolTest, SnapshotJsonAndEntryPreviews) {
  std::string a = add("1");
  std::string text;
  ASSERT_TRUE(write_json(text, pool.get_diff_pool()));
  EXPECT_EQ(
      text.rfind(R"({"revision":1,"entries":[{"id":")" + a + R"(","version":1,"summary":{"id":"1",)", 0), 0u)
      << text;
  EXPECT_NE(text.find(R"(],"leftId":")" + a + R"(","rightId":null})"), std::string::npos) << text;

  EXPECT_FALSE(pool.get_diff_entry_details("1", 1000));  // a request id is no entry id
  auto preview = pool.get_diff_entry_details(a, 10);
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->response->body);
  EXPECT_EQ(preview->response_body_size, 100u);
}

}  // namespace
}  // namespace corvane::state
