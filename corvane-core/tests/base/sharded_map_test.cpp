// The sharded map, alone and under racing threads: no write lost, each value removed once, one
// winner per get-or-insert, and walks that see whole entries.
#include "base/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

// Also sizes the result vector in the get-or-insert test, where each thread writes the slot at its
// own number.
constexpr int kThreads = 8;

// Calls body(t) for t from 0 to count - 1, each on its own thread, and returns once all of them
// have finished: the vector's jthreads join as it is destroyed. Callers can therefore read plain
// variables the bodies wrote straight after the call.
template <class Body>
void run_threads(int count, Body body) {
  // The barrier's count has to equal the number of threads, or the waits below never end. It is
  // declared before the vector so that it outlives the threads that use it.
  std::barrier start(count);
  std::vector<std::jthread> threads;
  for (int t = 0; t < count; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
}

TEST(ShardedMap, SingleThreadedOperations) {
  ShardedMap<std::string, int> map;
  EXPECT_TRUE(map.insert("a", 1));
  EXPECT_FALSE(map.insert("a", 2));  // a present key is kept
  EXPECT_EQ(map.get(std::string_view("a")), 1);
  // The displaced value comes back. A key that was absent, as on the next line, gives nullopt but
  // is still stored.
  EXPECT_EQ(map.insert_or_assign("a", 3), 1);
  EXPECT_EQ(map.insert_or_assign("b", 4), std::nullopt);
  // Turns 4 into 14, the value that the read and the second remove_if below expect.
  EXPECT_TRUE(map.modify(std::string_view("b"), [](int& v) { v += 10; }));
  EXPECT_FALSE(map.modify(std::string_view("zz"), [](int&) { FAIL(); }));
  int seen = 0;
  EXPECT_TRUE(map.read(std::string_view("b"), [&](const int& v) { seen = v; }));
  EXPECT_EQ(seen, 14);
  // A predicate that says no leaves the entry in place, which is why the next call can still
  // remove it.
  EXPECT_EQ(map.remove_if(std::string_view("b"), [](int v) { return v < 0; }), std::nullopt);
  EXPECT_EQ(map.remove_if(std::string_view("b"), [](int v) { return v == 14; }), 14);
  EXPECT_EQ(map.remove(std::string_view("a")), 3);
  EXPECT_EQ(map.remove(std::string_view("a")), std::nullopt);
  EXPECT_TRUE(map.empty());
}

TEST(ShardedMap, ConcurrentWritersLoseNothing) {
  ShardedMap<uint64_t, uint64_t> map;
  constexpr int kPerThread = 5000;
  run_threads(kThreads, [&](int t) {
    for (uint64_t i = 0; i < kPerThread; ++i) {
      // Key ranges do not overlap: thread 2 owns 10000 to 14999. Each key has one writer, so any
      // loss comes from threads sharing the map and not from two of them writing the same key.
      const uint64_t key = t * kPerThread + i;
      map.insert(key, key);
      map.modify(key, [](uint64_t& v) { v *= 2; });
    }
  });
  ASSERT_EQ(map.size(), kThreads * kPerThread);
  uint64_t wrong = 0;
  map.for_each([&](uint64_t k, uint64_t v) { wrong += v != 2 * k; });
  EXPECT_EQ(wrong, 0u);
  // Keys run from 0 to 39999, so the even half, 20000 entries, goes and 20000 stay.
  EXPECT_EQ(map.erase_if([](uint64_t k, uint64_t) { return k % 2 == 0; }), kThreads * kPerThread / 2);
  EXPECT_EQ(map.size(), kThreads * kPerThread / 2);
}

TEST(ShardedMap, ExactlyOneOfManyRacingRemoversGetsEachValue) {
  ShardedMap<std::string, int> map;
  constexpr int kKeys = 2000;
  for (int i = 0; i < kKeys; ++i) map.insert(std::to_string(i), i);
  std::vector<int> claims(kKeys, 0);
  std::atomic<int> claimed{0};
  run_threads(kThreads, [&](int) {
    for (int i = 0; i < kKeys; ++i) {
      if (auto v = map.remove(std::to_string(i))) {
        ++claims[*v];  // distinct winners write distinct slots
        claimed.fetch_add(1);
      }
    }
  });
  // The total alone could hide one value claimed twice and another never, so each slot is checked
  // as well.
  EXPECT_EQ(claimed.load(), kKeys);
  for (int c : claims) ASSERT_EQ(c, 1);
}

TEST(ShardedMap, RacingGetOrInsertAgreesOnOneValue) {
  ShardedMap<int, std::shared_ptr<int>> map;
  std::atomic<int> made{0};
  std::vector<std::shared_ptr<int>> got(kThreads);
  std::atomic<int> inserted{0};
  run_threads(kThreads, [&](int t) {
    // Every thread asks for the same key, and each would make a distinct allocation, so comparing
    // pointers below shows whether all of them got the one stored object.
    auto [value, was_inserted] = map.get_or_insert_with(7, [&] {
      made.fetch_add(1);
      return std::make_shared<int>(t);
    });
    got[t] = value;
    inserted += was_inserted;
  });
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(inserted.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

TEST(ShardedMap, WalkDuringWritesSeesWholeEntries) {
  // Each value is a pair whose halves a writer always changes together; a walk must never see
  // them apart.
  ShardedMap<int, std::pair<int, int>> map;
  for (int i = 0; i < 256; ++i) map.insert(i, {0, 0});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::jthread walker([&] {
    while (!stop.load())
      map.for_each([&](int, const std::pair<int, int>& v) { torn += v.first != v.second; });
  });
  run_threads(kThreads, [&](int t) {
    // 31 shares no factor with 256, so each thread cycles through all the keys: thread 0 takes 0,
    // 31, 62 and so on, while at the same n the other threads are on neighbouring keys.
    for (int n = 0; n < 20000; ++n)
      map.modify((n * 31 + t) % 256, [](std::pair<int, int>& v) {
        // Between these two increments the halves differ. A walk that could read the entry here
        // would raise torn.
        ++v.first;
        ++v.second;
      });
  });
  // Has to come before the join, since the walker loops until it sees the flag.
  stop = true;
  walker.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace corvane::base
