// The state's tracked background work: what the pool has not started runs on the thread that ends
// the owner, what it runs is waited for, and a save requested just before the state goes lands.
#include "state/pending_saves.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app_state_support.h"
#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;

// Holds the pool's one thread until released.
struct GatedPool {
  base::ThreadBlockingPool pool{1};
  std::promise<void> gate;
  GatedPool() {
    pool.post([done = gate.get_future().share()] { done.wait(); });
  }
  void release() { gate.set_value(); }
};

TEST(PendingSavesTest, JobsThePoolHasNotStartedRunInOrderOnTheFinishingThread) {
  GatedPool held;
  PendingSaves saves(held.pool);
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 1; i <= 3; ++i)
    saves.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  EXPECT_EQ(saves.pending(), 3u);
  saves.finish();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(saves.pending(), 0u);
  held.release();
  held.pool.join();  // the pool's runners find nothing left to do
  EXPECT_EQ(order.size(), 3u);
}

TEST(PendingSavesTest, FinishWaitsForAJobThePoolIsRunning) {
  base::ThreadBlockingPool pool(1);
  PendingSaves saves(pool);
  std::promise<void> started;
  std::promise<void> gate;
  std::atomic<bool> done{false};
  saves.post([&, release = gate.get_future().share()] {
    started.set_value();
    release.wait();
    done = true;
  });
  started.get_future().wait();
  auto finishing = std::async(std::launch::async, [&] { saves.finish(); });
  EXPECT_EQ(finishing.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.set_value();
  finishing.get();
  EXPECT_TRUE(done);
}

TEST(PendingSavesTest, AJobAStoppedPoolNeverRunsIsRunAtTheEndInsteadOfLost) {
  base::ThreadBlockingPool pool(1);
  pool.join();
  PendingSaves saves(pool);
  bool ran = false;
  saves.post([&] { ran = true; });
  EXPECT_FALSE(ran);
  saves.finish();
  EXPECT_TRUE(ran);
  // Work posted after the end is the pool's alone.
  saves.post([] {});
  EXPECT_EQ(saves.pending(), 0u);
}

TEST(PendingSavesTest, JobsPostedFromManyThreadsEachRunOnceWhetherThePoolOrTheEndRunsThem) {
  base::ThreadBlockingPool pool(2);
  PendingSaves saves(pool);
  constexpr int kThreads = 4;
  constexpr int kJobs = 200;
  std::vector<std::atomic<int>> runs(kThreads * kJobs);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) saves.post([&runs, slot = t * kJobs + i] { ++runs[slot]; });
    });
  for (auto& p : posters) p.join();
  saves.finish();
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  pool.join();
}

TEST(PendingSavesTest, TheStateLandsItsQueuedSavesBeforeItGoes) {
  testing::ScratchHome home;
  base::ManualClock clock;
  GatedPool held;
  AppStateOptions options;
  options.clock = &clock;
  options.pool = &held.pool;
  options.rule_intake = std::make_shared<testing::RecordingIntake>();
  auto state = AppState::create(home.data_dir(), options);
  ASSERT_TRUE(state->ssl_hosts().add({"h", "a.test", SslTargetType::Host, true, {}, {}}));
  const fs::path tools = state->workspace_dir() / "tools_enabled.json";
  EXPECT_FALSE(fs::exists(home.data_dir() / "ssl_hosts.json"));
  state.reset();  // the pool's thread is still held: the saves run here
  EXPECT_TRUE(fs::exists(home.data_dir() / "ssl_hosts.json"));
  EXPECT_NE(testing::file_text(home.data_dir() / "ssl_hosts.json").find("\"a.test\""), std::string::npos);
  EXPECT_TRUE(fs::exists(tools));
  held.release();
}

}  // namespace
}  // namespace corvane::state
