// Request markers: the first marker and its event, ten numbers then the limit with the lowest free
// reused, clears that restart ids, and concurrent adds in revision order.
#include "state/traffic/request_markers.h"

#include <gtest/gtest.h>

#include <thread>

#include "state/recording_event_sink.h"
#include "state/traffic/traffic_store.h"

namespace corvane::state {
namespace {

// Exercises the numbered markers that record a place in the sequence of request ids. The fixture
// joins a store, a marker set and a recording sink on one manual clock, and the marker set asks
// the store for its last id through a callback. Adding, removing and clearing raise a revision,
// and the tests compare returned snapshots with the events that reach the sink. Clearing goes
// through the marker set, which empties itself and clears the store.
TrafficStore::Options on_clock(const base::Clock& clock) {
  TrafficStore::Options o;
  o.clock = &clock;
  return o;
}

struct RequestMarkersTest : ::testing::Test {
  RequestMarkersTest() { events.connect(sink); }

  std::vector<unsigned> numbers(const RequestMarkersSnapshot& s) {
    std::vector<unsigned> out;
    for (const auto& m : s.markers) out.push_back(m.number);
    return out;
  }

  base::ManualClock clock;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  Events events;
  TrafficStore store{events, on_clock(clock)};
  // The callback reads the store, so the store is declared first and is destroyed after the
  // markers.
  RequestMarkers markers{events, clock, [this] { return store.last_request_id(); }};
};

TEST_F(RequestMarkersTest, FirstMarkerAndItsEvent) {
  auto added = markers.add_request_marker();
  ASSERT_TRUE(added);
  ASSERT_EQ(added->markers.size(), 1u);
  EXPECT_EQ(added->revision, 1u);
  EXPECT_EQ(added->markers[0].number, 0);
  // No id has been handed out yet, so the marker stands after "0".
  EXPECT_EQ(added->markers[0].after_request_id, "0");
  EXPECT_EQ(added->markers[0].id.size(), 36u);
  auto payloads = sink->payloads_of("request-markers:updated");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], R"({"revision":1,"markers":[{"id":")" + added->markers[0].id +
                             R"(","number":0,"afterRequestId":"0","createdAt":"2024-01-01T00:00:00Z"}]})");
}

TEST_F(RequestMarkersTest, TenNumbersThenTheLimitAndTheLowestFreeNumberIsReused) {
  store.next_request_id();
  store.next_request_id();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(markers.add_request_marker());
  auto full = markers.add_request_marker();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "At most 10 request markers can be added");
  auto now = markers.get_request_markers();
  // The refused eleventh add doesn't raise the revision.
  EXPECT_EQ(now.revision, 10u);
  EXPECT_EQ(numbers(now), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Both ids were handed out without a request being recorded, so a marker's place follows the id
  // counter and not the stored requests.
  EXPECT_EQ(now.markers[9].after_request_id, "2");

  markers.remove_request_marker(now.markers[2].id);
  auto again = markers.add_request_marker();
  ASSERT_TRUE(again);
  // Removing number 2 makes revision 11 and the new add makes 12. The new marker takes the free
  // number but goes to the end, so the list is in order of creation, not of number.
  EXPECT_EQ(numbers(*again), (std::vector<unsigned>{0, 1, 3, 4, 5, 6, 7, 8, 9, 2}));
  EXPECT_EQ(again->revision, 12u);
}

TEST_F(RequestMarkersTest, RemovingAnUnknownIdChangesNothing) {
  markers.add_request_marker();
  sink->clear();
  auto same = markers.remove_request_marker("no-such-id");
  EXPECT_EQ(same.revision, 1u);
  EXPECT_EQ(same.markers.size(), 1u);
  EXPECT_TRUE(sink->payloads_of("request-markers:updated").empty());
}

TEST_F(RequestMarkersTest, ClearingTrafficEmptiesTheMarkersAndRestartsIds) {
  models::HttpRequest r;
  r.id = store.next_request_id();
  r.url = "http://a.test/";
  store.emit_request(r);
  markers.add_request_marker();
  EXPECT_EQ(markers.clear_requests(store), 1u);
  auto after = markers.get_request_markers();
  EXPECT_TRUE(after.markers.empty());
  // Revisions go on across the clear, 1 for the add and 2 for the clear, while request ids
  // restart, so the next marker stands after "0" again.
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(markers.add_request_marker()->markers[0].after_request_id, "0");
  // The markers' event leaves before the store announces its own clearing.
  auto all = sink->emitted();
  auto markers_at =
      std::find_if(all.begin(), all.end(), [](auto& e) { return e.event == "request-markers:updated"; });
  auto cleared_at = std::find_if(all.begin(), all.end(), [](auto& e) { return e.event == "proxy:cleared"; });
  EXPECT_LT(markers_at - all.begin(), cleared_at - all.begin());
}

TEST_F(RequestMarkersTest, ConcurrentAddsTakeDistinctNumbersAndEventsLeaveInRevisionOrder) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (!markers.add_request_marker()) ++failures;
    });
  for (auto& t : threads) t.join();
  // Sixteen threads compete for ten numbers, so six are refused, whichever they are.
  EXPECT_EQ(failures, 6);
  auto s = markers.get_request_markers();
  auto got = numbers(s);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  auto payloads = sink->payloads_of("request-markers:updated");
  ASSERT_EQ(payloads.size(), 10u);
  // Payload 0 must carry revision 1 and payload 9 revision 10, which holds only if events leave in
  // the order the revisions were given out. The comma in the prefix keeps revision 1 from matching
  // 10.
  for (std::size_t i = 0; i < payloads.size(); ++i)
    EXPECT_EQ(payloads[i].rfind("{\"revision\":" + std::to_string(i + 1) + ",", 0), 0u) << payloads[i];
}

}  // namespace
}  // namespace corvane::state
