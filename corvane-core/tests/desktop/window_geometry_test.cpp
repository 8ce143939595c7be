// Remembering window geometry, restoring it against the monitors, and when it is saved.

#include "desktop/window_geometry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <limits>

#include "desktop/desktop_state.h"
#include "storage/persistence/log.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::desktop::window_geometry {
namespace {

using platform::MonitorRect;
using testing::LogCapture;
using testing::ScratchDir;

// The hyphen is part of the prefix: "repeat-" and "repeat-42" fold into "repeat-editor", but
// "repeat" stays itself. Matching is case-sensitive, so "Repeat-1" is left alone. For rule editors
// the tool name is kept and only the part after it is dropped.
TEST(GeometryKey, WindowsOpenedManyTimesShareAnEntry) {
  const std::pair<const char*, const char*> cases[] = {
      {"repeat-", "repeat-editor"},
      {"repeat-42", "repeat-editor"},
      {"repeat", "repeat"},
      {"breakpoint-", "breakpoint-editor"},
      {"breakpoint-7f", "breakpoint-editor"},
      {"breakpoint", "breakpoint"},
      {"rule-editor-mapLocal-1234", "rule-editor-mapLocal"},
      {"rule-editor-scripting", "rule-editor-scripting"},
      {"rule-editor", "rule-editor"},
      {"tool-blockList", "tool-blockList"},
      {"main", "main"},
      {"Repeat-1", "Repeat-1"},
  };
  for (const auto& [label, key] : cases) EXPECT_EQ(geometry_key(label), key) << label;
}

TEST(RestoreGeometry, AgainstTheConnectedMonitors) {
  const MonitorRect laptop{0, 0, 1440, 900};
  // Begins at the x where the laptop ends, so a window at x = 1500 can only overlap this one.
  const MonitorRect right{1440, 0, 2560, 1440};
  const MonitorRect small{0, 0, 1024, 768};
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  using Pos = std::pair<std::int32_t, std::int32_t>;
  struct Case {
    const char* what;
    WindowGeometry stored;
    std::vector<MonitorRect> monitors;
    // An empty value means nothing is restored at all, while a missing position alone still brings
    // back the size and the maximized flag.
    RestoredGeometry restored;
  };
  // A window must keep at least 80 pixels across on a monitor: from x = 1360 to 1440 is 80 and
  // passes, from 1361 is 79 and does not. At x = 1300 the laptop still shows 140 pixels, so it
  // wins by coming first and cuts 2000x1000 to 1440x900, although the other monitor could hold the
  // full size. In the saturating row x lies 100 below the largest int32, so x plus the width does
  // not fit in 32 signed bits; an edge clamped there still leaves 100 pixels.
  const Case cases[] = {
      {"on screen", {1200, 800, 100, 50, false, 2.0}, {laptop}, {2.0, Size{1200, 800}, Pos{100, 50}, false}},
      {"too narrow", {119, 800, 100, 50, false, 1.0}, {laptop}, {}},
      {"too low", {800, 119, 100, 50, false, 1.0}, {laptop}, {}},
      {"120 square is enough",
       {120, 120, 0, 0, false, 1.0},
       {laptop},
       {1.0, Size{120, 120}, Pos{0, 0}, false}},
      {"zero scale", {800, 600, 0, 0, false, 0.0}, {laptop}, {}},
      {"NaN scale", {800, 600, 0, 0, false, std::nan("")}, {laptop}, {}},
      {"infinite scale", {800, 600, 0, 0, false, std::numeric_limits<double>::infinity()}, {laptop}, {}},
      {"monitor gone",
       {1600, 1000, 2000, 100, false, 1.0},
       {laptop},
       {1.0, Size{1600, 1000}, std::nullopt, false}},
      {"no monitors", {1600, 1000, 2000, 100, false, 1.0}, {}, {1.0, Size{1600, 1000}, std::nullopt, false}},
      {"cut to a smaller monitor",
       {1600, 1000, 10, 10, false, 1.0},
       {small},
       {1.0, Size{1024, 768}, Pos{10, 10}, false}},
      {"top above the monitor",
       {800, 600, 100, -1, false, 1.0},
       {laptop},
       {1.0, Size{800, 600}, std::nullopt, false}},
      {"79 pixels across",
       {800, 600, 1361, 100, false, 1.0},
       {laptop},
       {1.0, Size{800, 600}, std::nullopt, false}},
      {"80 pixels across",
       {800, 600, 1360, 100, false, 1.0},
       {laptop},
       {1.0, Size{800, 600}, Pos{1360, 100}, false}},
      {"79 pixels down",
       {800, 600, 100, 821, false, 1.0},
       {laptop},
       {1.0, Size{800, 600}, std::nullopt, false}},
      {"second monitor wins when the first fails",
       {3000, 1200, 1500, 10, false, 1.0},
       {laptop, right},
       {1.0, Size{2560, 1200}, Pos{1500, 10}, false}},
      {"first passing monitor cuts the size",
       {2000, 1000, 1300, 0, false, 1.0},
       {laptop, right},
       {1.0, Size{1440, 900}, Pos{1300, 0}, false}},
      {"maximized flag comes back",
       {1200, 800, 0, 0, true, 1.0},
       {laptop},
       {1.0, Size{1200, 800}, Pos{0, 0}, true}},
      {"edges far out saturate",
       {std::numeric_limits<std::uint32_t>::max(), 800, std::numeric_limits<std::int32_t>::max() - 100, 0,
        false, 1.0},
       {{std::numeric_limits<std::int32_t>::max() - 100, 0, 4000, 900}},
       {1.0, Size{4000, 800}, Pos{std::numeric_limits<std::int32_t>::max() - 100, 0}, false}},
  };
  // The NaN row can be compared with == because its expected result is the default one; a NaN
  // carried into the result would not equal itself.
  for (const Case& c : cases) EXPECT_EQ(restore_geometry(c.stored, c.monitors), c.restored) << c.what;
  // Having no stored entry gives the same default result as having an unusable one.
  EXPECT_EQ(restore_geometry(std::nullopt, {laptop}), RestoredGeometry{});
}

// Tracks one window through the store: captures that must be ignored, the first real entry,
// maximizing and back, and adoption. The steps build on each other, since later expectations
// depend on the entry left by earlier ones.
TEST(WindowGeometryStore, CaptureRecordsOnlyWhatShouldComeBack) {
  WindowGeometryStore store;
  const WindowGeometry placed{1000, 700, 40, 30, false, 1.0};
  store.capture({"main", false, false, true, placed});
  EXPECT_EQ(store.size(), 0u) << "maximizing a window without an entry records nothing";
  // Either of the first two flags on its own keeps the geometry out, even though the geometry
  // itself is usable.
  store.capture({"main", true, false, false, placed});
  store.capture({"main", false, true, false, placed});
  // A zero width and a missing geometry are both ignored, so the store stays empty and clean.
  store.capture({"main", false, false, false, WindowGeometry{0, 700, 40, 30, false, 1.0}});
  store.capture({"main", false, false, false, std::nullopt});
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.dirty());

  store.capture({"main", false, false, false, placed});
  // Reading through take_dirty also clears the flag, which lets the repeated capture below show
  // that it sets nothing.
  EXPECT_TRUE(store.take_dirty());
  store.capture({"main", false, false, false, placed});
  EXPECT_FALSE(store.dirty()) << "the same geometry again is no change";

  // Maximizing changes only the flag; the size from before stays.
  store.capture({"main", false, false, true, WindowGeometry{2560, 1440, 0, 0, false, 1.0}});
  // The 2560x1440 of the maximized window is dropped; keeping it would lose the size to return to.
  EXPECT_EQ(store.get("main"), (WindowGeometry{1000, 700, 40, 30, true, 1.0}));
  EXPECT_TRUE(store.take_dirty());
  // The geometry carries a maximized flag of true, but the capture says false. The stored entry
  // follows the capture and takes the new size and position.
  store.capture({"main", false, false, false, WindowGeometry{990, 690, 45, 35, true, 1.0}});
  EXPECT_EQ(store.get("main"), (WindowGeometry{990, 690, 45, 35, false, 1.0}));

  // Adopting keeps an existing entry and marks nothing dirty.
  store.take_dirty();
  // A refused adoption reports false and leaves the 990x690 entry in place.
  EXPECT_FALSE(store.adopt("main", placed));
  EXPECT_TRUE(store.adopt("repeat-9", placed));
  // The entry was adopted under "repeat-9" and is found under "repeat-1", because both labels
  // share the key "repeat-editor".
  EXPECT_EQ(store.get("repeat-1"), placed);
  EXPECT_FALSE(store.dirty());
}

// A pause that lasts until the test lets it end, so a burst can happen inside it.
class HeldSleep {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive whatever runs
  // it. A call records the pause, wakes a waiting test, then blocks until a release or a stop
  // request.
  GeometrySleep sleep() {
    return [this](std::chrono::milliseconds pause, std::stop_token stop) {
      std::unique_lock lock(mu_);
      pauses_.push_back(pause);
      cv_.notify_all();
      // The wait also ends on a stop request, so the writer can be shut down in the middle of a
      // pause without a release.
      cv_.wait(lock, stop, [&] { return released_ > 0; });
      // After a stop there may be no release to use up; without the check the count would go
      // negative and swallow a later release.
      if (released_ > 0) --released_;
    };
  }
  // The count is a running total since construction, not the number of pauses now in progress.
  // After ten seconds it returns false, so a stuck writer fails the test instead of hanging it.
  bool wait_for_pauses(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pauses_.size() >= count; });
  }
  // Releases are counted, so one given before the writer begins its pause is not lost and ends
  // that pause at once.
  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Returns a copy made under the lock, since the writer's thread may append at any moment.
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  // The plain condition_variable has no wait that takes a stop token; this one does.
  std::condition_variable_any cv_;
  std::vector<std::chrono::milliseconds> pauses_;
  int released_ = 0;
};

TEST(GeometryWriter, OneSavePerBurstAndTheExitFlush) {
  ScratchDir dir;
  // Declared before the state so that it is destroyed after it; the writer calls into it until it
  // stops.
  HeldSleep held;
  // Held by pointer so that it can be dropped before the second capture is created further down.
  auto layer = std::make_unique<LogCapture>(storage::persistence::logger(), spdlog::level::info);
  {
    auto state = DesktopState::load(dir.path(), std::nullopt);
    state->start_window_geometry_writer(held.sleep());
    state->start_window_geometry_writer(held.sleep());  // a second start does nothing

    // Twenty changes to one window end at width 519, the only width the file may hold afterwards.
    for (std::uint32_t width = 500; width < 520; ++width)
      state->window_geometry().capture(
          {"main", false, false, false, WindowGeometry{width, 600, 0, 0, false, 1.0}});
    // Once the writer is known to be inside its pause, the next capture surely falls within it and
    // belongs to the same save.
    ASSERT_TRUE(held.wait_for_pauses(1));
    state->window_geometry().capture(
        {"settings", false, false, false, WindowGeometry{400, 300, 5, 5, false, 1.0}});
    held.release();
    // The save runs on the writer's thread, so the file is read only after its log line has
    // appeared.
    ASSERT_TRUE(layer->wait_for(spdlog::level::info, "Saved geometry for 2 windows to disk"));
    auto saved = read_geometry_file(testing::file_text(dir / "window_geometry.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("main").width, 519u);

    // The change during the pause left a permit: another pause follows, with nothing left to save.
    ASSERT_TRUE(held.wait_for_pauses(2));
    held.release();
    EXPECT_EQ(held.pauses(),
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
    // Checked before the next change: the writer may still be deciding on the empty pause when the
    // change below comes, and would then rightly save that change.
    EXPECT_EQ(layer->find(spdlog::level::info, "Saved geometry for"),
              std::vector<std::string>{"Saved geometry for 2 windows to disk"});
    layer.reset();

    // A change the writer has not saved yet is written by the exit flush.
    state->window_geometry().capture(
        {"main", false, false, false, WindowGeometry{800, 600, 0, 0, false, 1.0}});
    // With the writer held in its third pause, it cannot save the 800 width first, so the write
    // below must come from the flush.
    ASSERT_TRUE(held.wait_for_pauses(3));
    LogCapture logs;
    state->flush_window_geometry();
    // Only "main" changed, yet two windows are reported: a save writes the whole store, not just
    // the changed entries.
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Saved geometry for 2 windows to disk"));
    EXPECT_EQ(read_geometry_file(testing::file_text(dir / "window_geometry.json"))->at("main").width, 800u);
    held.release();  // the writer finds nothing dirty
  }                  // the writer stops with the state
}

TEST(GeometryWriter, NothingRememberedWritesNothingAtExit) {
  ScratchDir dir;
  auto state = DesktopState::load(dir.path(), std::nullopt);
  // Created after loading, so lines logged by the load itself do not count here.
  LogCapture logs;
  state->flush_window_geometry();
  EXPECT_FALSE(std::filesystem::exists(dir / "window_geometry.json"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(GeometryRestore, WithoutMonitorsOnlyTheSizeComesBack) {
  ScratchDir dir;
  // The file gives neither scale nor maximized flag; they come back as 1.0 and false.
  testing::put_file(dir / "window_geometry.json", R"({"main":{"width":900,"height":700,"x":10,"y":10}})");
  auto state = DesktopState::load(dir.path(), std::nullopt);
  // Built from a string the source fails with that text; built from a list, as below, it answers
  // with those monitors.
  platform::FixedMonitorSource broken(std::string("no display"));
  LogCapture logs;
  EXPECT_EQ(state->restore_window_geometry(broken, "main"),
            (RestoredGeometry{1.0, std::pair<std::uint32_t, std::uint32_t>{900, 700}, std::nullopt, false}));
  EXPECT_TRUE(
      logs.contains(spdlog::level::warn, "Could not enumerate monitors, restoring size only: no display"));
  platform::FixedMonitorSource one(std::vector<MonitorRect>{{0, 0, 1920, 1080}});
  // The earlier failure did not cost the stored position: the same state places the window once a
  // monitor is known.
  EXPECT_EQ(state->restore_window_geometry(one, "main").position,
            (std::pair<std::int32_t, std::int32_t>{10, 10}));
}

}  // namespace
}  // namespace corvane::desktop::window_geometry
