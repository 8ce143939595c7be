// Scenario registries at start-up: rebuilding a missing, corrupt or unreadable one, setting a bad one
// aside without ever losing it, and the repair of a parsed one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "state/app_state.h"
#include "state/app_state_support.h"
#include "state/scenarios/scenarios.h"
#include "storage/persistence/faulty_file_ops.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::LogCapture;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::Unreadable;

// Seeds a data folder with one active workspace, `ws`, and two breakpoints, `b1` and `b2`, but no
// `scenarios.json`. A test puts the registry it wants at `file` and calls `load()`, which acts as
// a program start over that folder. Because the breakpoints are on disk, a rebuilt registry has
// known references to pick up. `dir`, `folder` and `file` are each initialised from the member
// before, so their order matters.
struct ScenarioRegistryTest : ::testing::Test {
  testing::ScratchHome home;
  base::ManualClock clock;
  const fs::path& dir = home.data_dir();
  const fs::path folder = dir / "workspaces" / "ws";
  const fs::path file = folder / "scenarios.json";

  ScenarioRegistryTest() {
    put_file(dir / "workspaces.json", R"({"activeId":"ws","workspaces":[{"id":"ws","name":"W"}]})");
    put_file(
        folder / "breakpoints.json",
        R"([{"id":"b1","name":"n","urlPattern":"*","breakRequest":true,"breakResponse":false,"enabled":true},)"
        R"({"id":"b2","name":"n","urlPattern":"*","breakRequest":true,"breakResponse":false,"enabled":true}])");
  }
  // Every call starts from what is on disk, so calling it twice in a test stands for two runs of
  // the program sharing one folder and one clock.
  testing::Built load() { return testing::build_state(dir, clock); }
  // Finds the registries set aside by their name prefix alone, so it counts folders as well as
  // files.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& n : names_in(folder))
      if (n.starts_with("scenarios.corrupt-")) out.push_back(n);
    return out;
  }
};

TEST_F(ScenarioRegistryTest, ACorruptRegistryIsBackedUpAndRebuilt) {
  // Four ways to fail parsing: empty, only white space, cut off in the middle of an object, and
  // bytes that are not valid UTF-8.
  for (const std::string bad : {"", "  \n", "{\"version\":1,", "\xff\xfe"}) {
    SCOPED_TRACE(bad);
    put_file(file, bad);
    LogCapture logs;
    auto built = load();
    // A backup that works adds no second warning. The assertion stops the test here because the
    // next check indexes the first entry.
    ASSERT_EQ(logs.at(spdlog::level::warn).size(), 1u);
    EXPECT_TRUE(
        logs.at(spdlog::level::warn)[0].starts_with("Scenario registry is corrupt for Workspace ws: "));
    const auto saved = backups();
    ASSERT_EQ(saved.size(), 1u);
    // The backup holds the rejected bytes unchanged, even when there are none.
    EXPECT_EQ(file_text(folder / saved[0]), bad);
    auto registry = built.state->scenario_registry("ws");
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->scenarios.at(0).metadata.name, "Current setup");
    EXPECT_EQ(registry->scenarios.at(0).rule_refs.breakpoints, (std::vector<std::string>{"b1", "b2"}));
    // The rebuilt registry is on disk too, and disk and memory agree.
    EXPECT_EQ(file_text(file), scenarios::registry_file_text(*registry));
    // The rounds share one folder and a clock that stands still: a backup left here would make the
    // next round count two.
    fs::remove(folder / saved[0]);
  }
}

// Runs a test body in a chosen local time zone and puts the previous one back.
struct ZoneGuard {
  explicit ZoneGuard(const char* zone) {
    // Copied into a string before `setenv`, which may invalidate the pointer `getenv` returned.
    if (const char* old = std::getenv("TZ")) previous = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // A variable that was not set is removed again instead of being left empty, since an empty
    // `TZ` is a setting of its own.
    previous ? setenv("TZ", previous->c_str(), 1) : unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> previous;
};

// The stamp is the UTC time whatever the local zone: midnight UTC is 09:00 in Tokyo.
TEST_F(ScenarioRegistryTest, BackupsWithinOneSecondGetNamesOfTheirOwn) {
  // Stays in force for all three starts. A stamp taken from local time would read 20240101090000
  // and fail the names below.
  ZoneGuard zone("Asia/Tokyo");
  // The clock is never advanced, so all three backups want the same stamp. The first takes the
  // plain name, the second gets `-1` and the third `-2`. Each start leaves a rebuilt registry at
  // `file`, which the next `put_file` replaces with broken text.
  put_file(file, "first broken");
  load();
  put_file(file, "second broken");
  load();
  put_file(file, "third broken");
  load();
  // In byte order '-' comes before '.', so the numbered names precede the plain one although it
  // was made first.
  EXPECT_EQ(backups(), (std::vector<std::string>{"scenarios.corrupt-20240101000000-1.json",
                                                 "scenarios.corrupt-20240101000000-2.json",
                                                 "scenarios.corrupt-20240101000000.json"}));
  EXPECT_EQ(file_text(folder / "scenarios.corrupt-20240101000000.json"), "first broken");
  EXPECT_EQ(file_text(folder / "scenarios.corrupt-20240101000000-2.json"), "third broken");
}

TEST_F(ScenarioRegistryTest, ACorruptRegistryThatCannotBeMovedIsNeverOverwritten) {
  put_file(file, "{ broken but precious");
  storage::persistence::FaultyFileOps faulty;
  // Setting a registry aside goes through this rename, so failing it is enough to make the backup
  // fail while reads and writes still work.
  faulty.fail_always(storage::persistence::FileOp::RenameNoReplace, EACCES);
  storage::persistence::ScopedFileOps installed(faulty);
  LogCapture logs;
  auto built = load();

  const auto warnings = logs.at(spdlog::level::warn);
  // The first warning reports the corrupt registry, the second the failed move with the system's
  // text for `EACCES`.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1],
            "Failed to back up corrupt Scenario registry " + file.string() + ": Permission denied");
  // Without a backup this is the only copy, so the rebuilt registry must not be written over it.
  EXPECT_EQ(file_text(file), "{ broken but precious");
  EXPECT_TRUE(backups().empty());
  // The run still has a usable registry in memory.
  auto registry = built.state->scenario_registry("ws");
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->scenarios.size(), 1u);
  EXPECT_TRUE(built.state->active_scenario_metadata());
}

// A registry that is there but cannot be read: a folder in its place, or a file its user may not read.
struct UnreadableScenarioRegistryTest : ScenarioRegistryTest, ::testing::WithParamInterface<Unreadable> {
  // Prepared for both kinds but without effect until installed. It is declared before `installed`,
  // so it is still there when that is destroyed.
  testing::RefusedOpen refused{file};
  // Optional because the folder case needs no replaced file operations, and because a test can
  // lift the refusal midway.
  std::optional<storage::persistence::ScopedFileOps> installed;

  UnreadableScenarioRegistryTest() {
    if (GetParam() == Unreadable::Folder) {
      // The inner folder is a marker: finding it later shows that the whole folder was moved, or
      // left alone.
      fs::create_directories(file / "inside");
    } else {
      put_file(file, "{ the user's only copy");
      installed.emplace(refused);
    }
  }
  // The system's error text that ends the corruption warning for the current kind.
  std::string reason() const {
    return GetParam() == Unreadable::Folder ? "Is a directory" : "Permission denied";
  }
};

TEST_P(UnreadableScenarioRegistryTest, IsRebuiltAndSetAsideOnceSoTheNextStartFindsTheRebuiltOne) {
  LogCapture logs;
  std::string scenario;
  {
    // Declared outside the macro so that the state outlives the statement being checked. The
    // enclosing block then ends the first run before the second start.
    testing::Built built;
    ASSERT_NO_THROW(built = load());
    auto registry = built.state->scenario_registry("ws");
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->scenarios.size(), 1u);
    EXPECT_EQ(registry->scenarios[0].metadata.name, "Current setup");
    EXPECT_EQ(registry->scenarios[0].rule_refs.breakpoints, (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(file_text(file), scenarios::registry_file_text(*registry));
    // Kept beyond the block, to be compared with the id the second start loads.
    scenario = registry->active_scenario_id;
  }
  // Backed up as a corrupt one is: one warning, no error.
  const std::string aside = "scenarios.corrupt-20240101000000.json";
  EXPECT_TRUE(logs.at(spdlog::level::err).empty());
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"Scenario registry is corrupt for Workspace ws: " + reason()});
  ASSERT_EQ(backups(), std::vector<std::string>{aside});
  // The content survives although it could not be read: a rename moves the entry without opening
  // it.
  if (GetParam() == Unreadable::Folder)
    EXPECT_TRUE(fs::is_directory(folder / aside / "inside"));
  else
    EXPECT_EQ(file_text(folder / aside), "{ the user's only copy");

  // The refusal was given the path, where the rebuilt registry now sits, so it is lifted before
  // the next start. In the folder case there is nothing to lift.
  installed.reset();
  auto second = load();
  EXPECT_EQ(second.state->scenario_registry("ws")->active_scenario_id, scenario);
  // Still the one backup: the second start accepted the rebuilt file and set nothing aside.
  EXPECT_EQ(backups(), std::vector<std::string>{aside});
}

TEST_P(UnreadableScenarioRegistryTest, OneThatCannotBeMovedAsideStaysAndTheRunGoesOnFromMemory) {
  // Layers the rename failure over the kind's own behaviour: the real operations for a folder, the
  // refused open for a file. The cast gives both arms of the conditional the same base type.
  storage::persistence::FaultyFileOps faulty(GetParam() == Unreadable::Folder
                                                 ? storage::persistence::posix_file_ops()
                                                 : static_cast<storage::persistence::FileOps&>(refused));
  // `EPERM` reads "Operation not permitted", so the failed move cannot be mistaken for the
  // "Permission denied" of the refused open.
  faulty.fail_always(storage::persistence::FileOp::RenameNoReplace, EPERM);
  installed.reset();
  installed.emplace(faulty);
  LogCapture logs;
  testing::Built built;
  ASSERT_NO_THROW(built = load());
  EXPECT_EQ(logs.at(spdlog::level::warn),
            (std::vector<std::string>{"Scenario registry is corrupt for Workspace ws: " + reason(),
                                      "Failed to back up corrupt Scenario registry " + file.string() +
                                          ": Operation not permitted"}));
  if (GetParam() == Unreadable::Folder)
    EXPECT_TRUE(fs::is_directory(file / "inside"));
  else
    EXPECT_EQ(file_text(file), "{ the user's only copy");
  EXPECT_TRUE(backups().empty());
  auto registry = built.state->scenario_registry("ws");
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->scenarios.size(), 1u);
  EXPECT_TRUE(built.state->active_scenario_metadata());
}

// Runs both tests above for each kind, four cases in all.
INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableScenarioRegistryTest,
                         ::testing::Values(Unreadable::Folder, Unreadable::Refused),
                         testing::unreadable_name);

// One scenario as JSON text. The arguments are pasted in unescaped, so `id` and `name` must be
// valid inside a JSON string and `breakpoints` must be a whole JSON array. Of the tool states only
// breakpoints is on.
std::string scenario_json(const std::string& id, const std::string& name,
                          const std::string& breakpoints = "[]") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","ruleRefs":{"breakpoints":)" + breakpoints +
         R"(},"toolStates":{"mapLocalEnabled":false,"breakpointsEnabled":true,"blockListEnabled":false,)"
         R"("networkConditioningEnabled":false,"scriptingEnabled":false},"tags":{"team":"web"},)"
         R"("createdAt":"2023-01-01T00:00:00Z","updatedAt":"2023-01-02T00:00:00Z"})";
}

TEST_F(ScenarioRegistryTest, RepairKeepsTheFirstOfEachIdAndNameAndPrunesReferences) {
  // Eight scenarios go in and four stay. " checkout " equals "Checkout" once trimmed and folded, "
  // " is a blank name, one id is empty, and the second `s1` repeats an id. `s2` and `s3` both
  // stay, because ï and Ï differ when only ASCII letters are folded.
  put_file(file, R"({"version":3,"activeScenarioId":"s-dup-name","scenarios":[)" +
                     scenario_json("s1", "Checkout", R"(["b2","gone","b2","b1"])") + "," +
                     scenario_json("s-dup-name", " checkout ") + "," + scenario_json("s-blank", "   ") + "," +
                     scenario_json("", "No id") + "," + scenario_json("s1", "Same id") + "," +
                     scenario_json("s2", "  Ünïcode  ") + "," + scenario_json("s3", "ÜNÏCODE") + "," +
                     scenario_json("s4", "Later") +
                     R"(],"sharedRuleRefs":{"breakpoints":["gone","b1","b1"],"scripting":["x"]}})");
  LogCapture logs;
  auto built = load();
  auto registry = built.state->scenario_registry("ws");
  ASSERT_TRUE(registry);
  // A registry that parses is repaired silently; the corruption warning is for one that cannot be
  // read or parsed.
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
  EXPECT_EQ(registry->version, 3u);  // kept as read
  std::vector<std::string> kept;
  for (const auto& s : registry->scenarios) kept.push_back(s.id + "=" + s.metadata.name);
  // Names compare with ASCII letters folded only, as the lifecycle compares them.
  EXPECT_EQ(kept, (std::vector<std::string>{"s1=Checkout", "s2=Ünïcode", "s3=ÜNÏCODE", "s4=Later"}));
  // The active one was dropped: the first remaining scenario takes over.
  EXPECT_EQ(registry->active_scenario_id, "s1");
  // From b2, gone, b2, b1: "gone" names no breakpoint and the second b2 is a repeat. What remains
  // keeps the registry's order, not that of `breakpoints.json`.
  EXPECT_EQ(registry->scenarios[0].rule_refs.breakpoints, (std::vector<std::string>{"b2", "b1"}));
  // `b1` stays here although `s1` refers to it as well: the shared list is pruned by itself.
  EXPECT_EQ(registry->shared_rule_refs.breakpoints, std::vector<std::string>{"b1"});
  EXPECT_TRUE(registry->shared_rule_refs.scripting.empty());
  // Everything else passes through.
  EXPECT_EQ(registry->scenarios[0].tags, (std::map<std::string, std::string>{{"team", "web"}}));
  EXPECT_EQ(registry->scenarios[0].created_at.to_rfc3339(), "2023-01-01T00:00:00Z");
  EXPECT_TRUE(built.state->breakpoints_enabled());  // the active scenario's tool states apply
  EXPECT_EQ(file_text(file), scenarios::registry_file_text(*registry));
}

TEST_F(ScenarioRegistryTest, RegistriesWithoutASurvivingScenarioAreRebuilt) {
  // An empty list, and a list that repair empties: one entry has no id, the other a blank name.
  for (const std::string& scenarios_json :
       {std::string("[]"), "[" + scenario_json("", "x") + "," + scenario_json("s", " ") + "]"}) {
    put_file(file, R"({"version":1,"activeScenarioId":"s","scenarios":)" + scenarios_json +
                       R"(,"sharedRuleRefs":{"breakpoints":["b1"]}})");
    auto built = load();
    auto registry = built.state->scenario_registry("ws");
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->scenarios.size(), 1u);
    EXPECT_EQ(registry->scenarios[0].metadata.name, "Current setup");
    EXPECT_EQ(registry->active_scenario_id, registry->scenarios[0].id);
    // `b1` does exist, so pruning would have kept it. It is gone because a rebuild starts afresh
    // and takes nothing from the old registry.
    EXPECT_TRUE(registry->shared_rule_refs.breakpoints.empty());
    // The text parsed, so it does not count as corrupt and is replaced without a backup.
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(ScenarioRegistryTest, AValidRegistryIsWrittenBackEvenWhenNothingChanged) {
  // Has no `sharedRuleRefs`, so this also shows that a registry without them is accepted.
  put_file(file, R"({"version":1,"activeScenarioId":"s1","scenarios":[)" + scenario_json("s1", "One") + "]}");
  auto built = load();
  auto registry = built.state->scenario_registry("ws");
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->active_scenario_id, "s1");
  EXPECT_EQ(file_text(file), scenarios::registry_file_text(*registry));
  // The input was a single line, so the line break and the two-space indent can only come from a
  // write.
  EXPECT_NE(file_text(file).find("\n  \"version\": 1,"), std::string::npos);
}

TEST(PruneRuleRefs, KeepsExistingIdsOncePerToolInOrder) {
  models::ScenarioRuleRefs refs;
  refs.map_local = {"m2", "x", "m1", "m2"};
  refs.breakpoints = {"m1"};  // exists, but under another tool
  models::ScenarioRuleRefs allowed;
  allowed.map_local = {"m1", "m2"};
  // Edits `refs` in place, tool by tool. From m2, x, m1, m2 it drops the unknown x and the
  // repeated m2, and the order stays that of `refs`, not of `allowed`.
  scenarios::prune_rule_refs(refs, allowed);
  EXPECT_EQ(refs.map_local, (std::vector<std::string>{"m2", "m1"}));
  EXPECT_TRUE(refs.breakpoints.empty());
}

}  // namespace
}  // namespace corvane::state
