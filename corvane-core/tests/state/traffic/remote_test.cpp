// Remote devices: only loopback texts count as local, the newest devices within the cap, first
// contacts announced once, clears announced, and racing first contacts.
#include "state/traffic/remote.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/limits.h"
#include "state/recording_event_sink.h"

namespace corvane::state {
namespace {

using namespace std::chrono_literals;

// Checks which address texts count as remote and how the device list records contacts. The fixture
// connects a recording sink to the events and runs the list on a manual clock, so timestamps and
// payloads can be compared exactly. A contact either creates a record and announces the list, or
// only updates the count and last-seen time of the existing record.
TEST(RemoteIpTest, OnlyLoopbackTextsAreLocal) {
  // The check goes by the text: "127." is local but "127" is not, case matters for localhost, and
  // an IPv4-mapped loopback address or an empty text counts as remote.
  for (const char* local : {"127.0.0.1", "127.10.0.3", "127.", "localhost", "::1"})
    EXPECT_FALSE(is_remote_ip(local)) << local;
  for (const char* remote : {"127", "192.168.1.20", "::ffff:127.0.0.1", "Localhost", "0.0.0.0", "", "::2"})
    EXPECT_TRUE(is_remote_ip(remote)) << remote;
}

struct RemoteDevicesTest : ::testing::Test {
  RemoteDevicesTest() { events.connect(sink); }
  base::ManualClock clock;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  Events events;
  RemoteDevices devices{events, clock};
};

TEST_F(RemoteDevicesTest, TheListKeepsItsNewestDevicesWithinItsCap) {
  devices.track_remote_device("10.0.0.1");
  clock.advance(1s);
  // One device more than the cap is tracked in total, each at its own second, so only the first
  // has to go. Index 300, for example, becomes 10.1.1.44.
  for (std::size_t i = 0; i < base::kClientLimits.max_remote_device_count; ++i) {
    devices.track_remote_device("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    clock.advance(1s);
  }
  auto list = devices.get_remote_devices();
  EXPECT_EQ(list.size(), base::kClientLimits.max_remote_device_count);
  EXPECT_FALSE(devices.remote_device_name("10.0.0.1"));  // seen least recently
  EXPECT_TRUE(devices.remote_device_name("10.1.0.0"));
}

TEST_F(RemoteDevicesTest, FirstContactCreatesAndAnnouncesLaterOnesCount) {
  EXPECT_TRUE(devices.track_remote_device("192.168.1.20"));
  EXPECT_EQ(
      sink->payloads_of("proxy:remote-devices"),
      std::vector<std::string>{R"([{"id":"192.168.1.20","name":"192.168.1.20","ipAddress":"192.168.1.20",)"
                               R"("requestCount":1,"firstSeen":"2024-01-01T00:00:00Z",)"
                               R"("lastSeen":"2024-01-01T00:00:00Z"}])"});
  clock.advance(90s);
  EXPECT_FALSE(devices.track_remote_device("192.168.1.20"));
  // The repeat contact changes the record without an event; the 90 seconds show up as 00:01:30 in
  // its last-seen time.
  EXPECT_EQ(sink->payloads_of("proxy:remote-devices").size(), 1u);
  const auto list = devices.get_remote_devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].request_count, 2u);
  EXPECT_EQ(list[0].first_seen.to_rfc3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(list[0].last_seen.to_rfc3339(), "2024-01-01T00:01:30Z");

  EXPECT_TRUE(devices.track_remote_device("10.0.0.2"));
  EXPECT_EQ(sink->payloads_of("proxy:remote-devices").size(), 2u);
  EXPECT_EQ(devices.get_remote_devices().size(), 2u);
}

TEST_F(RemoteDevicesTest, ClearAnnouncesAnEmptyListEvenWhenEmpty) {
  devices.clear_remote_devices();
  devices.track_remote_device("10.0.0.2");
  devices.clear_remote_devices();
  EXPECT_TRUE(devices.get_remote_devices().empty());
  const auto payloads = sink->payloads_of("proxy:remote-devices");
  // One payload comes from clearing the already empty list, one from the first contact and one
  // from the second clear.
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], "[]");
  EXPECT_EQ(payloads[2], "[]");
}

TEST_F(RemoteDevicesTest, ConcurrentFirstContactsCreateOneRecord) {
  std::vector<std::thread> threads;
  std::atomic<int> created = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 100; ++n)
        if (devices.track_remote_device("10.1.1.1")) ++created;
    });
  for (auto& t : threads) t.join();
  // Eight threads make 100 contacts each with one address. Just one call may report a creation,
  // and a count of 800 shows that no contact was lost, the creating one included.
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(devices.get_remote_devices().at(0).request_count, 800u);
}

}  // namespace
}  // namespace corvane::state
