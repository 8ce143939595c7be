// The updater's state machine driven by hand: commands outside their phases, stale job reports, the
// publish rate of progress, offers of the same and another release, and the listener slot.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "updater/update_state.h"
#include "updater_fakes.h"

namespace corvane::updater {
namespace {

using namespace fakes;

// The runner only records spawns, so no job runs by itself: a test plays the job by calling
// updater.shared() with the recorded job id and reads the outcome from snapshot() or from what the
// listener published.
struct UpdaterState : ::testing::Test {
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  ManualClock clock;
  // Built from runner and clock, so both must stay declared above it: members are initialised in
  // declaration order. The manual clock moves only when a test advances it.
  AppUpdater updater{runner, UpdaterSettings::defaults(), clock.clock()};
  Published published;
  std::shared_ptr<FakeRelease> release = std::make_shared<FakeRelease>();
  void SetUp() override { updater.connect(published.listener()); }
  std::uint64_t start_download() {
    // A second call in one test offers the same version again, so it works only from a phase in
    // which start() still begins a download, such as after a cancel.
    updater.offer(ReleaseInfo{"3.14.0", std::nullopt, std::nullopt, false}, release);
    EXPECT_TRUE(updater.start());
    return runner->spawns().back().job_id;
  }
};

TEST_F(UpdaterState, CommandsOutsideTheirPhasesChangeNothing) {
  EXPECT_EQ(updater.start(), std::unexpected(std::string("No update is available")));
  EXPECT_EQ(updater.prepare_restart(), std::unexpected(std::string("The update is not ready yet")));
  updater.offer(ReleaseInfo{"3.14.0", "2026-12-01T00:00:00Z", "notes", false}, release);
  auto available = updater.snapshot();
  // Counted after the offer, which publishes by itself, so the comparison below covers just
  // cancel() and retry_now().
  auto before = published.count();
  EXPECT_EQ(updater.cancel(), available);
  updater.retry_now();
  EXPECT_EQ(published.count(), before);

  auto downloading = updater.start();
  ASSERT_TRUE(downloading);
  // No byte has come and the size is unknown: the total stays nullopt until a progress report
  // brings one.
  EXPECT_EQ(downloading->phase, UpdatePhase(phase::Downloading{0, std::nullopt}));
  before = published.count();
  // A second start while the download runs starts no job and publishes nothing.
  EXPECT_EQ(updater.start(), downloading);
  EXPECT_EQ(runner->spawns().size(), 1u);
  EXPECT_EQ(published.count(), before);
  EXPECT_EQ(updater.prepare_restart(), std::unexpected(std::string("The update is not ready yet")));
}

TEST_F(UpdaterState, ReportsOfACancelledJobChangeNothing) {
  auto id = start_download();
  auto shared = updater.shared();
  // Moves the job past its initial state, so the cancel has real progress to drop: the phase goes
  // back to a plain Available.
  shared->on_progress(id, progress::Downloading{100, 10});
  auto cancelled = updater.cancel();
  EXPECT_EQ(cancelled.phase, UpdatePhase(phase::Available{}));
  EXPECT_EQ(*runner->spawns().back().aborts, 1);
  auto before = published.count();
  shared->on_progress(id, progress::Downloading{100, 50});
  shared->on_progress(id, progress::Retrying{100, 50, RetryCause::Server});
  shared->fail(id, FailureKind::Download, "late");
  // change_for tells its caller whether the job still counts. False here means that bytes verified
  // too late are not taken for an install.
  EXPECT_FALSE(shared->change_for(id, VerifiedInstallNext{}, bytes_of("x")));
  shared->change_for(id, Installed{});
  EXPECT_EQ(updater.snapshot(), cancelled);
  EXPECT_EQ(published.count(), before);

  // The next job gets a new id; the old one stays ignored.
  auto second = start_download();
  // Reports are matched by id alone. Were the id used again, the late failure below would end the
  // new download.
  EXPECT_NE(second, id);
  shared->fail(id, FailureKind::Download, "late");
  EXPECT_EQ(updater.phase(), UpdatePhase(phase::Downloading{0, std::nullopt}));
}

TEST_F(UpdaterState, ProgressEvery10msIsPublishedAboutFiveTimesASecond) {
  auto id = start_download();
  auto shared = updater.shared();
  auto base = published.count();
  // The revision rises with every report, published or not, so a snapshot that is asked for is
  // current even between two publishes.
  auto revision = updater.snapshot().revision;
  const std::uint64_t total = 100 * 1000;
  for (std::uint64_t i = 1; i <= 100; ++i) {
    // Report i comes at (i - 1) * 10 ms. Numbers 1, 21, 41, 61 and 81 fall on 0, 200, 400, 600 and
    // 800 ms, and number 100 completes at 990 ms: six publishes, within the 5 to 7 allowed below.
    shared->on_progress(id, progress::Downloading{total, i * 1000});
    clock.advance(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(updater.snapshot().revision, revision + 100);
  std::vector<UpdateSnapshot> sent(published.snapshots.begin() + base, published.snapshots.end());
  // The first, one per 200 ms after it, and the completing one.
  ASSERT_GE(sent.size(), 5u);
  ASSERT_LE(sent.size(), 7u);
  EXPECT_EQ(sent.front().phase, UpdatePhase(phase::Downloading{1000, total}));
  EXPECT_EQ(sent.back().phase, UpdatePhase(phase::Downloading{total, total}));

  // Every retrying report goes out, and so does the first downloading one after it.
  auto n = published.count();
  shared->on_progress(id, progress::Retrying{total, 5, RetryCause::Offline});
  shared->on_progress(id, progress::Retrying{total, 5, RetryCause::Server});
  shared->on_progress(id, progress::Downloading{total, 6});
  shared->on_progress(id, progress::Downloading{total, 7});
  // Three of the four: both retries and the report of 6 bytes. The report of 7 comes with the
  // clock standing still, so the rate limit holds it back.
  EXPECT_EQ(published.count(), n + 3);
}

TEST_F(UpdaterState, OffersOfTheSameAndAnotherVersion) {
  ReleaseInfo info{"3.14.0", "2026-12-01T00:00:00Z", "notes", false};
  auto first = updater.offer(info, release);
  EXPECT_EQ(first.phase, UpdatePhase(phase::Available{}));
  auto count = published.count();
  // Equal info with a different release object still counts as the same offer: no new revision and
  // no publish.
  EXPECT_EQ(updater.offer(info, std::make_shared<FakeRelease>()).revision, first.revision);
  EXPECT_EQ(published.count(), count);

  // Fail an install so bytes are held, then offer the same version with other notes: still failed.
  auto id = (updater.start(), runner->spawns().back().job_id);
  ASSERT_TRUE(updater.shared()->change_for(id, VerifiedInstallNext{}, bytes_of("verified")));
  updater.shared()->fail(id, FailureKind::Install, "disk full");
  info.notes = "better notes";
  auto same = updater.offer(info, release);
  EXPECT_TRUE(std::holds_alternative<phase::Failed>(same.phase));
  EXPECT_EQ(same.release->notes, "better notes");
  // Start installs the held bytes again, without a download.
  ASSERT_TRUE(updater.start());
  auto retried = runner->spawns().back();
  EXPECT_TRUE(retried.install);
  // Compares contents through the pointers, since bytes_of builds a new buffer on each call.
  EXPECT_EQ(*retried.bytes, *bytes_of("verified"));
  // Brings the updater back to a failed phase with the bytes still held, which the next offer
  // needs as its starting point.
  updater.shared()->fail(retried.job_id, FailureKind::AuthenticationCancelled, "no");

  // Another version while failed forgets the bytes: the next start downloads.
  auto other = updater.offer(ReleaseInfo{"3.15.0", std::nullopt, std::nullopt, true}, release);
  EXPECT_EQ(other.phase, UpdatePhase(phase::Available{}));
  ASSERT_TRUE(updater.start());
  EXPECT_FALSE(runner->spawns().back().install);
  // While downloading, offers change nothing.
  auto during = updater.snapshot();
  // The returned snapshot equals the earlier one in full, revision included, so the refused offer
  // left no trace.
  EXPECT_EQ(updater.offer(ReleaseInfo{"4.0.0", std::nullopt, std::nullopt, false}, release), during);
}

TEST_F(UpdaterState, VerifiedAtExitThenRestartRunsTheInstallerOnce) {
  auto id = start_download();
  updater.shared()->change_for(id, VerifiedInstallAtExit{}, bytes_of("new files"));
  EXPECT_EQ(updater.phase(), UpdatePhase(phase::Ready{false}));
  EXPECT_EQ(updater.prepare_restart(), true);
  updater.run_exit_installer();
  // The second call must find nothing left to do: the exit path may be reached twice, but the
  // files may be installed once.
  updater.run_exit_installer();
  ASSERT_EQ(release->installed().size(), 1u);
  EXPECT_EQ(release->installed()[0], *bytes_of("new files"));
}

TEST(UpdaterListener, ChangesBeforeConnectAreNotPublishedAndTheFirstListenerStays) {
  AppUpdater updater{std::make_shared<RecordingRunner>()};
  auto offered = updater.offer(ReleaseInfo{"3.14.0", std::nullopt, std::nullopt, false},
                               std::make_shared<FakeRelease>());
  EXPECT_EQ(offered.revision, 1u);
  Published first, second;
  updater.connect(first.listener());
  {
    corvane::testing::LogCapture logs;
    updater.connect(second.listener());
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "The updater already reports its changes; keeping the first listener"));
  }
  ASSERT_TRUE(updater.start());
  // One and not two: connecting does not replay the offer made before it, so only the start is
  // counted.
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
}

TEST(UpdaterSignal, RetryWakesOnlyWhoWaitsNow) {
  RetrySignal signal;
  int woken = 0;
  signal.notify_all();  // nobody waits: nothing is kept for later
  auto token = signal.subscribe([&] { ++woken; });
  signal.subscribe([&] { ++woken; });
  signal.unsubscribe(token);
  signal.notify_all();
  // The first notify wakes the remaining subscriber and drops it, so this one finds nobody and
  // woken stays at 1.
  signal.notify_all();
  EXPECT_EQ(woken, 1);
}

TEST(UpdaterJson, SnapshotKeysInOrder) {
  UpdateSnapshot snap{7, ReleaseInfo{"3.14.0", std::nullopt, "n", true},
                      phase::Retrying{10, std::nullopt, RetryCause::Server}};
  // Key order is part of what is checked: sorted by name, release would come before revision.
  // Absent optionals are written as null and not left out.
  EXPECT_EQ(to_json(snap).dump(),
            R"({"revision":7,"release":{"version":"3.14.0","date":null,"notes":"n","forced":true},)"
            R"("phase":{"status":"retrying","downloaded":10,"total":null,"cause":"server"}})");
  EXPECT_EQ(to_json(UpdatePhase(phase::Failed{{FailureKind::AuthenticationCancelled, "m"}})).dump(),
            R"({"status":"failed","error":{"type":"authenticationCancelled","message":"m"}})");
  EXPECT_EQ(to_json(UpdateSnapshot{}).dump(), R"({"revision":0,"release":null,"phase":{"status":"idle"}})");
}

}  // namespace
}  // namespace corvane::updater
