// Snapshots: a reader keeps what it loaded across a swap, and concurrent updates lose nothing
// while readers see only whole values.
#include "base/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

TEST(Snapshot, ReaderKeepsWhatItLoadedAfterASwap) {
  Snapshot<std::vector<int>> snap(std::vector<int>{1, 2});
  // Loaded before the store, so it must go on showing {1, 2} while a fresh load shows {3}.
  auto held = snap.load();
  snap.store(std::vector<int>{3});
  EXPECT_EQ(*held, (std::vector<int>{1, 2}));
  EXPECT_EQ(*snap.load(), (std::vector<int>{3}));
}

TEST(Snapshot, ConcurrentUpdatesLoseNothingAndReadersSeeWholeValues) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  Snapshot<Pair> snap;
  constexpr int kWriters = 6;
  constexpr int kUpdates = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto p = snap.load();
        torn += p->a != p->b;
      }
    });
  {
    std::barrier start(kWriters);
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kUpdates; ++i) {
          // The new value is computed from the one passed in, so two updates starting from the
          // same value would lose an increment and leave the final count below 6 * 2000 = 12000.
          snap.update([](const Pair& p) { return Pair{p.a + 1, p.b + 1}; });
        }
      });
  }
  // Set only after the block above has joined the writers, so the readers keep loading for as long
  // as updates run.
  stop = true;
  // Destroying the jthreads joins them, which makes the torn count final before it is checked.
  // With stop still false this would never return.
  readers.clear();
  EXPECT_EQ(snap.load()->a, kWriters * kUpdates);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace corvane::base
