// Saving records: background and immediate saves where the last decided one wins, the pretty
// layout, failures that touch nothing, discards, failing jobs, and many threads on one file.
#include "storage/persistence/save.h"

#include "storage/persistence/faulty_file_ops.h"
#include "storage/persistence/path_writer.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <thread>

namespace corvane::storage::persistence {
namespace {

using nlohmann::json;
using testing::error;
using testing::file_text;
using testing::info;
using testing::LogCapture;
using testing::ManualPool;
using testing::names_in;
using testing::ScratchDir;
using testing::system_text;
using testing::warning;

// A record type with its own writer, as the rule records bring theirs.
struct BlockRules {
  std::vector<std::string> ids;
};
// Returns text or an error without touching the disk. An empty list gives "[]", and each id
// becomes an object with one key.
Serialized write_block_rules(const BlockRules& rules) {
  json list = json::array();
  for (const auto& id : rules.ids) list.push_back({{"id", id}});
  return to_pretty_json(list);
}
std::string label_of(const BlockRules& rules) {
  return fmt::format("{} block rules", rules.ids.size());
}

class SaveTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path file = dir / "block_rules.json";
  LogCapture log{logger(), spdlog::level::info};
  // Holds jobs until a test runs or drops them, so the order of commits is chosen by the test and
  // not by thread timing.
  ManualPool pool;

  SaveTask save(BlockRules rules) {
    // The label is made first because the record is moved into the save on the next line. It is
    // built at the time of the decision, so it describes the value being saved.
    const std::string label = label_of(rules);
    return save_json_async(file, std::move(rules), label, write_block_rules, pool);
  }
};

TEST_F(SaveTest, LaterBackgroundSaveWinsWhenItsJobRunsFirst) {
  save({{"a"}});
  save({{"a", "b"}});
  // Index 1 is the job queued second. It lands first and the older job then finds itself stale,
  // which is logged as information because losing this way is normal in the background.
  pool.run(1);
  pool.run(0);
  EXPECT_EQ(file_text(file), "[\n  {\n    \"id\": \"a\"\n  },\n  {\n    \"id\": \"b\"\n  }\n]");
  EXPECT_EQ(log.lines(),
            (std::vector{info("Saved 2 block rules to disk"), info("Skipped stale 1 block rules write")}));
}

TEST_F(SaveTest, BackgroundSavesRunningInOrderBothLand) {
  save({{"a", "b", "c"}});
  // The inner braces are an empty list of ids, so this is a save of zero rules that still has to
  // replace the three before it.
  save({{}});
  pool.run_all();
  EXPECT_EQ(file_text(file), "[]");
  EXPECT_EQ(log.lines(),
            (std::vector{info("Saved 3 block rules to disk"), info("Saved 0 block rules to disk")}));
}

TEST_F(SaveTest, SaveNowDecidedAfterPendingBackgroundSaveWins) {
  save({{"old"}});
  // The immediate save takes its sequence after the queued one and lands at once. It logs nothing
  // on success, which is why only the stale line appears below.
  ASSERT_TRUE(write_json_sync(file, BlockRules{{"new"}}, "block_rules.json", write_block_rules));
  pool.run_all();
  EXPECT_EQ(file_text(file), "[\n  {\n    \"id\": \"new\"\n  }\n]");
  EXPECT_EQ(log.lines(), std::vector{info("Skipped stale 1 block rules write")});
}

TEST_F(SaveTest, SupersededSaveNowWarnsAndSucceeds) {
  const auto result = testing::with_newer_write_landing_first(
      *path_writer(file), [&] { return write_json_sync(file, json::array(), "saved filters"); });
  EXPECT_TRUE(result);
  // The newer write counts as landed without creating the file, so its absence proves that this
  // save wrote nothing.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(
      log.lines(),
      std::vector{warning("Skipped superseded write of saved filters; a newer one had already landed")});
}

TEST_F(SaveTest, ValueTreesAreWrittenPrettyWithNoFinalLineBreak) {
  const fs::path geometry = dir / "window_geometry.json";
  ASSERT_TRUE(write_json_sync(geometry, json::object(), "window geometry"));
  EXPECT_EQ(file_text(geometry), "{}");
  // Keys are given as x, maximized, tags but are written alphabetically, because the json type
  // keeps its object keys sorted. The same value therefore gives the same text whatever order it
  // was built in.
  json value = {{"main", {{"x", 10}, {"maximized", false}, {"tags", json::array()}}}};
  ASSERT_TRUE(write_json_sync(geometry, value, "window geometry"));
  EXPECT_EQ(file_text(geometry),
            "{\n  \"main\": {\n    \"maximized\": false,\n    \"tags\": [],\n    \"x\": 10\n  }\n}");
  save_json_async(geometry, json::array(), "geometry for 0 windows", pool);
  pool.run_all();
  EXPECT_EQ(file_text(geometry), "[]");
}

TEST_F(SaveTest, SerializationFailureTouchesNothing) {
  // The byte 0xFF cannot occur in UTF-8, so the failure comes while the text is being made, before
  // any file operation.
  const json bad = json::array({"\xFF"});
  const auto writer = path_writer(file);
  // This only looks at the next sequence. Taking one for a value that is never written would leave
  // a decided write that cannot land.
  const auto next = writer->next_sequence();
  EXPECT_EQ(
      write_json_sync(file, bad, "saved filters"),
      std::unexpected(std::string("Failed to serialize saved filters: invalid UTF-8 byte at index 0: 0xFF")));
  EXPECT_EQ(writer->next_sequence(), next) << "no sequence is taken for a value that cannot be written";
  // The background form has no result to return, so the same message goes to the log instead.
  save_json_async(file, bad, "client catalog", pool);
  pool.run_all();
  EXPECT_EQ(log.lines(),
            std::vector{error("Failed to serialize client catalog: invalid UTF-8 byte at index 0: 0xFF")});
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(SaveTest, MissingFolderIsReportedByBothKinds) {
  const fs::path nowhere = dir / "workspaces/gone/block_rules.json";
  const std::string expected = "Failed to write network config: " + system_text(ENOENT);
  EXPECT_EQ(write_json_sync(nowhere, json::object(), "network config"), std::unexpected(expected));
  save_json_async(nowhere, json::object(), "network config", pool);
  pool.run_all();
  // One line for two failures: the immediate save returns its error to the caller and logs
  // nothing, and only the background save reports through the log.
  EXPECT_EQ(log.lines(), std::vector{error(expected)});
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(SaveTest, FailedNewerBackgroundSaveLetsTheEarlierOneLand) {
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  save({{"a"}});
  save({{"a", "b"}});
  // The first write call comes from the job run first, which is the newer save. It fails, does not
  // count as landed, and so the older save can still put its value on disk.
  ops.fail_nth(FileOp::Write, 1, ENOSPC);
  pool.run(1);
  pool.run(0);
  EXPECT_EQ(file_text(file), "[\n  {\n    \"id\": \"a\"\n  }\n]");
  EXPECT_EQ(log.lines(), (std::vector{error("Failed to write 2 block rules: " + system_text(ENOSPC)),
                                      info("Saved 1 block rules to disk")}));
}

TEST_F(SaveTest, DiscardSkipsBackgroundSavesDecidedBeforeIt) {
  save({{"before"}});
  // The first job stays in the pool and still runs. It finds its sequence cut off at commit time
  // and logs itself as stale, the same as if a newer save had beaten it.
  discard_pending_writes(dir.path());
  save({{"after", "discard"}});
  pool.run_all();
  EXPECT_EQ(log.lines(),
            (std::vector{info("Skipped stale 1 block rules write"), info("Saved 2 block rules to disk")}));
}

TEST_F(SaveTest, JobThatThrowsOrNeverRunsIsLoggedAsPanicked) {
  // The writer throws inside the job, not in this call, so the exception has to be caught there
  // and turned into a log line.
  auto thrown = save_json_async(
      file, 0, "proxy settings", [](const int&) -> Serialized { throw std::runtime_error("writer broke"); },
      pool);
  pool.run_all();
  // Waiting has to end after a job that threw, or a caller that waits for its save would hang.
  thrown.wait();
  auto dropped = save({{"a"}});
  // The jobs are destroyed without being run. The wait below still has to return, and the lost
  // save has to be reported, not vanish silently.
  pool.drop_all();
  dropped.wait();
  EXPECT_EQ(
      log.lines(),
      (std::vector{error("Task panicked while saving proxy settings: writer broke"),
                   error("Task panicked while saving 1 block rules: the save was cancelled before it ran")}));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SaveTest, RunsOnTheProcessPoolWhenNoneIsGiven) {
  // This pool runs on its own threads, so the wait is needed before the file and the log can be
  // checked.
  save_json_async(file, json::array({1}), "1 SSL hosts").wait();
  EXPECT_EQ(file_text(file), "[\n  1\n]");
  EXPECT_EQ(log.lines(), std::vector{info("Saved 1 SSL hosts to disk")});
}

// Many threads save one file, some in the background and some now, while the pool runs commits in
// whatever order it likes. The decision order is fixed by a lock, so the last decided value is known;
// the file must end with it, every background save must log exactly once, and nothing may be left over.
TEST(SaveConcurrency, LastDecidedSaveWinsAcrossThreads) {
  ScratchDir dir;
  const fs::path file = dir / "client_catalog.json";
  LogCapture log{logger(), spdlog::level::info};
  constexpr int kThreads = 8;
  constexpr int kSavesPerThread = 25;
  // Held while the value is chosen and the save is issued, so the order of sequences matches the
  // order of the counter. Without it a thread could pick a lower value and take a later sequence.
  std::mutex decide;
  int counter = 0;
  std::atomic<int> background = 0;
  {
    base::ThreadBlockingPool pool(4);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSavesPerThread; ++i) {
          std::lock_guard lock(decide);
          const int value = ++counter;
          // Adding the thread number shifts the pattern between threads. In all, 67 of the 200
          // saves are immediate and 133 go to the background.
          if ((i + t) % 3 == 0) {
            ASSERT_TRUE(write_json_sync(file, json::array({value}), "client catalog"));
          } else {
            save_json_async(file, json::array({value}), "client catalog", pool);
            ++background;
          }
        }
      });
    }
    // Clearing the vector joins the threads, so no more jobs can arrive when the pool is joined.
    // The other order could leave saves unfinished when the file is read.
    threads.clear();
    pool.join();
  }
  // The counter ends at 8 times 25, so the file has to hold 200.
  EXPECT_EQ(file_text(file), fmt::format("[\n  {}\n]", kThreads * kSavesPerThread));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"client_catalog.json"});
  int outcomes = 0;
  for (const auto& line : log.lines()) {
    if (line == info("Saved client catalog to disk") || line == info("Skipped stale client catalog write")) {
      ++outcomes;
    } else {
      // A save now can only lose to a background save decided after it, which it never waits for.
      EXPECT_EQ(line, warning("Skipped superseded write of client catalog; a newer one had already landed"));
    }
  }
  // Equality catches both a background save that logged nothing and one that logged twice.
  EXPECT_EQ(outcomes, background.load());
}

}  // namespace
}  // namespace corvane::storage::persistence
