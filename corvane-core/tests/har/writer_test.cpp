// The HAR file: its layout, its staging file, and what every failing file operation leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "base/blocking_pool.h"
#include "base/unicode.h"
#include "corvane_version.h"
#include "har/export.h"
#include "har_fixtures.h"
#include "models/json_form.h"
#include "storage/persistence/faulty_file_ops.h"
#include "support/runtime.h"

namespace corvane::har::export_ {
namespace {

using corvane::testing::file_text;
using corvane::testing::put_file;
using corvane::testing::ScratchDir;
using storage::persistence::FaultyFileOps;
using storage::persistence::FileOp;
using storage::persistence::ScopedFileOps;
using testing::expect_valid_har;
using testing::staging_leftovers;

// The first tests drive HarFileWriter by hand, and the later ones run whole exports through
// export_exchanges and export_entry_pages. Entries go to a staging file beside the target, and
// commit puts it in the target's place. Results are therefore judged by two things on disk: the
// text at the target and the staging files left in the scratch folder. Faults are injected by
// installing a FaultyFileOps for the length of a scope. This constant takes the version from the
// build, so the expected layout follows a version change.
const std::string kCreator = std::string(R"({"name":"Corvane","version":")") + CORVANE_VERSION + R"("})";

TEST(HarFile, LayoutAroundTheEntries) {
  ScratchDir dir;
  const auto target = dir.path() / "trace.har";
  auto writer = HarFileWriter::create(target, "Demo \"quoted\" \\ name");
  ASSERT_TRUE(writer) << writer.error().message();
  const auto first = entry_from_details(testing::exchange("1"), false);
  const auto second = entry_from_details(testing::exchange("2"), false);
  ASSERT_TRUE(writer->write(first));
  ASSERT_TRUE(writer->write(second));
  EXPECT_EQ(writer->commit().value(), 2u);
  // The comparison is byte for byte, so it fixes the key order, the lack of white space and the
  // single comma between entries, which a parsed comparison would let pass.
  EXPECT_EQ(file_text(target), R"({"log":{"version":"1.2","creator":)" + kCreator +
                                   R"(,"pages":[],"comment":"Demo \"quoted\" \\ name","entries":[)" +
                                   models::json_form::write_compact(first) + "," +
                                   models::json_form::write_compact(second) + "]}}");
  expect_valid_har(target);

  // The same target is used again, so this commit also has to replace an existing file. Without a
  // name the comment key is left out altogether, and zero entries still give a closed array.
  auto empty = HarFileWriter::create(target, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->commit().value(), 0u);
  EXPECT_EQ(file_text(target),
            R"({"log":{"version":"1.2","creator":)" + kCreator + R"(,"pages":[],"entries":[]}})");
  expect_valid_har(target);
  EXPECT_TRUE(staging_leftovers(dir.path()).empty());
}

TEST(HarFile, TextThatIsNotUtf8IsMadeValid) {
  ScratchDir dir;
  const auto target = dir.path() / "trace.har";
  auto d = testing::exchange("1");
  // A lone \xe9 is é in Latin-1 but an unfinished sequence in UTF-8. Both ways in are covered: a
  // header value through the entry, and the export's name through the writer.
  d.request.headers = {{"X-Raw", "caf\xe9"}};
  auto writer = HarFileWriter::create(target, "bad \xff name");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(entry_from_details(d, false)));
  ASSERT_TRUE(writer->commit());
  const std::string text = file_text(target);
  EXPECT_NE(text.find("bad \xef\xbf\xbd name"), std::string::npos);
  // The literal is split because raw strings do not read hex escapes; the middle piece is U+FFFD
  // in UTF-8, one for the one bad byte.
  EXPECT_NE(text.find(R"({"name":"X-Raw","value":"caf)"
                      "\xef\xbf\xbd"
                      R"("})"),
            std::string::npos);
  expect_valid_har(target);
}

TEST(HarFile, StagingFileBesideTheTarget) {
  ScratchDir dir;
  const auto staging = staging_path(dir.path() / "trace.har");
  EXPECT_EQ(staging.parent_path(), dir.path());
  const std::string name = staging.filename().string();
  // The prefix has 11 characters, so the whole name has 11 + 36 + 4 = 51.
  ASSERT_EQ(name.size(), std::string(".trace.har.").size() + 36 + 4) << name;
  EXPECT_TRUE(name.starts_with(".trace.har.")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  // Two calls for one target must differ, or two exports to it would share a staging file.
  EXPECT_NE(staging, staging_path(dir.path() / "trace.har"));

  // A bare file name has no folder, and the staging path must stay relative like it. A path ending
  // in \"..\" offers no file name to build on, so a fixed one is used while the folder is kept.
  EXPECT_EQ(staging_path("trace.har").parent_path(), "");
  EXPECT_TRUE(staging_path(dir.path() / "..").filename().string().starts_with(".export.har."));
  EXPECT_EQ(staging_path(dir.path() / "..").parent_path(), dir.path() / "..");

  // A name near NAME_MAX is cut, never inside a character, so the staging file can be made.
  std::string long_name;
  while (long_name.size() < 240) long_name += "\xc3\xa9";  // é
  // The name is 120 two-byte characters plus \".har\", 244 bytes, which fits as a target. The
  // staging name would add two dots, 36 characters and \".tmp\", reaching 286, so it has to be
  // shortened to stay within 255.
  const auto cut = staging_path(dir.path() / (long_name + ".har")).filename().string();
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(base::is_valid_utf8(cut)) << cut;
  auto writer = HarFileWriter::create(dir.path() / (long_name + ".har"), std::nullopt);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->commit());
  EXPECT_TRUE(fs::exists(dir.path() / (long_name + ".har")));
}

TEST(HarFile, StagingFileIsPrivateToTheUmaskAndGoneWhenDropped) {
  ScratchDir dir;
  // Mask 027 takes write from the group and everything from others: 0666 becomes the 0640 expected
  // below.
  const mode_t previous = ::umask(027);
  {
    // No commit follows. The writer is destroyed at the end of this block with an entry already
    // written, and that alone has to remove the staging file.
    auto writer = HarFileWriter::create(dir.path() / "trace.har", std::nullopt);
    ASSERT_TRUE(writer);
    struct stat st {};
    ASSERT_EQ(::stat(writer->staging().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(staging_leftovers(dir.path()).size(), 1u);
    ASSERT_TRUE(writer->write(entry_from_details(testing::exchange("1"), false)));
  }
  ::umask(previous);
  EXPECT_TRUE(staging_leftovers(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "trace.har"));
}

// Exports of `count` exchanges whose bodies need several writes each, from memory.
class HarFileFaults : public ::testing::Test {
 protected:
  // Exchanges 0, 1 and 2 carry 20,000 times 'a', 'b' and 'c', so a body found in the output tells
  // which exchange it came from and where it was placed.
  HarFileFaults() {
    for (int i = 0; i < 3; ++i) {
      auto d = testing::exchange(std::to_string(i));
      d.capture_sequence = static_cast<uint64_t>(i);
      d.response = testing::response(200, {{"Content-Type", "text/plain"}}, std::string(20'000, 'a' + i));
      exchanges_.emplace(d.request.id, d);
    }
    // A recognisable old file makes it visible whether a failed export touched the target.
    put_file(target_, "the previous file");
  }

  std::expected<uint64_t, std::error_code> export_all() {
    // The source is two lookups by id, one for the sequence number alone and one for the full
    // details; both answer an unknown id with nullopt.
    ExchangeSource source{[this](std::string_view id) -> std::optional<uint64_t> {
                            const auto it = exchanges_.find(std::string(id));
                            return it == exchanges_.end() ? std::nullopt
                                                          : std::optional(it->second.capture_sequence);
                          },
                          [this](std::string_view id) -> std::optional<models::RequestDetails> {
                            const auto it = exchanges_.find(std::string(id));
                            return it == exchanges_.end() ? std::nullopt : std::optional(it->second);
                          }};
    // The ids are deliberately out of capture order, so the output is in order only if the export
    // sorts by sequence.
    return runtime_.run(export_exchanges(pool_, std::move(source), {"2", "0", "1"}, target_, false));
  }

  void expect_untouched() {
    EXPECT_EQ(file_text(target_), "the previous file");
    EXPECT_TRUE(staging_leftovers(dir_.path()).empty());
  }

  ScratchDir dir_;
  fs::path target_ = dir_.path() / "trace.har";
  std::map<std::string, models::RequestDetails> exchanges_;
  // Members are destroyed in reverse order, so the pool goes before the exchanges that the lookups
  // read.
  base::ThreadBlockingPool pool_{2};
  corvane::testing::Runtime runtime_;
};

TEST_F(HarFileFaults, EveryFailingStepKeepsTheTargetAndRemovesTheStagingFile) {
  std::size_t writes = 0;
  {
    // With no fault set, this only counts. The number of writes in a good run tells the loop below
    // how many positions there are to fail. The inner scope uninstalls it before the faulty runs
    // begin.
    FaultyFileOps counting;
    ScopedFileOps installed(counting);
    ASSERT_EQ(export_all().value(), 3u);
    writes = counting.calls(FileOp::Write);
  }
  expect_valid_har(target_);
  const std::string good = file_text(target_);
  // Requested as 2, 0, 1, the bodies must come out as a, b, c.
  EXPECT_LT(good.find(std::string(20'000, 'a')), good.find(std::string(20'000, 'b')));
  EXPECT_LT(good.find(std::string(20'000, 'b')), good.find(std::string(20'000, 'c')));
  ASSERT_GE(writes, 4u);  // the bodies pass the buffer

  struct Fault {
    FileOp op;
    std::size_t nth;
    int error_number;
  };
  std::vector<Fault> faults = {
      {FileOp::Open, 1, EACCES}, {FileOp::Sync, 1, EIO}, {FileOp::Rename, 1, EXDEV}, {FileOp::Close, 1, EIO}};
  // One run for each write position, so failures early, midway and at the last write are all
  // tried; four writes would make eight faults in total.
  for (std::size_t n = 1; n <= writes; ++n) faults.push_back({FileOp::Write, n, ENOSPC});
  for (const auto& fault : faults) {
    // The counting run left a good export here, and expect_untouched compares with the old text,
    // so it is put back before each fault.
    put_file(target_, "the previous file");
    // A new object each round starts the call counts from zero, so `nth` means the nth call of
    // this export. It is declared before the scope that installs it and so outlives it.
    FaultyFileOps faulty;
    faulty.fail_nth(fault.op, fault.nth, fault.error_number);
    ScopedFileOps installed(faulty);
    const auto result = export_all();
    ASSERT_FALSE(result) << static_cast<int>(fault.op) << " #" << fault.nth;
    // The caller must get the failing call's own errno, not an error from the clean-up that
    // follows.
    EXPECT_EQ(result.error(), std::error_code(fault.error_number, std::system_category()));
    expect_untouched();
  }
}

TEST_F(HarFileFaults, ShortAndInterruptedWritesStillWriteEverything) {
  FaultyFileOps faulty;
  // At 1,000 bytes a call, the three bodies alone need 60 writes. Each short write has to continue
  // from the first byte not yet taken, and the EINTR on the second has to be retried, unlike the
  // ENOSPC above, which ends the export.
  faulty.limit_write_size(1000);
  faulty.fail_nth(FileOp::Write, 2, EINTR);
  ScopedFileOps installed(faulty);
  ASSERT_EQ(export_all().value(), 3u);
  expect_valid_har(target_);
  EXPECT_NE(file_text(target_).find(std::string(20'000, 'c')), std::string::npos);
}

TEST_F(HarFileFaults, AFolderFlushFailureIsReportedAfterTheFileLanded) {
  FaultyFileOps faulty;
  // The folder is flushed after the rename, so this error comes when the new file is already in
  // place. An error from an export therefore does not prove that the old file is still there.
  faulty.fail_nth(FileOp::SyncDir, 1, EIO);
  ScopedFileOps installed(faulty);
  EXPECT_EQ(export_all().error(), std::error_code(EIO, std::system_category()));
  expect_valid_har(target_);
  EXPECT_TRUE(staging_leftovers(dir_.path()).empty());
}

// A stored session served from memory in pages of chosen sizes, exported through export_entry_pages.
// Small pages are turned into text by several pool threads; a page past 4 MiB of bodies goes entry by
// entry. Either way the entries must come out in sequence order.
class HarPageExport : public ::testing::Test {
 protected:
  // Entries numbered from 1, the ones listed in `large` with a body of 2.1 MiB, the rest 1,000 bytes.
  void store(int count, std::vector<int> large = {}) {
    for (int i = 1; i <= count; ++i) {
      storage::StoredEntry stored;
      stored.sequence = static_cast<uint64_t>(i);
      stored.details = testing::exchange("e" + std::to_string(i), "https://api.test/" + std::to_string(i));
      // Two large bodies make 4,200,000 bytes, just past 4 MiB (4,194,304), while one alone stays
      // below it. A full page of 200 small bodies is only 200,000 bytes.
      const bool big = std::find(large.begin(), large.end(), i) != large.end();
      stored.details.response = testing::response(200, {{"Content-Type", "text/plain"}},
                                                  std::string(big ? 2'100'000 : 1'000, 'a' + i % 26));
      entries_.push_back(std::move(stored));
    }
  }

  // Pages end after the sequences in `page_ends` as well as at the limit.
  std::expected<uint64_t, ExportFailure> export_all(std::vector<uint64_t> page_ends = {}) {
    // `after` is exclusive: a page starts at the next higher sequence and closes with the entry
    // that fills the limit or is listed in `page_ends`. Past the last entry it is empty. The list
    // is captured by value, so the reader does not depend on this function's argument.
    EntryPageReader pages = [this, page_ends](uint64_t after, uint64_t limit)
        -> boost::asio::awaitable<storage::sqlite::Result<std::vector<storage::StoredEntry>>> {
      std::vector<storage::StoredEntry> page;
      for (const auto& stored : entries_) {
        if (stored.sequence <= after) continue;
        page.push_back(stored);
        if (page.size() == limit ||
            std::find(page_ends.begin(), page_ends.end(), stored.sequence) != page_ends.end())
          break;
      }
      co_return page;
    };
    return runtime_.run(export_entry_pages(pool_, std::move(pages), target_, "Pages", false));
  }

  // Reads the URLs back in file order; store() puts the sequence number in each, so order and gaps
  // can be checked.
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    const auto document = nlohmann::json::parse(file_text(target_));
    for (const auto& entry : document["log"]["entries"]) out.push_back(entry["request"]["url"]);
    return out;
  }

  ScratchDir dir_;
  fs::path target_ = dir_.path() / "trace.har";
  std::vector<storage::StoredEntry> entries_;
  base::ThreadBlockingPool pool_{3};
  corvane::testing::Runtime runtime_;
};

TEST_F(HarPageExport, EntriesKeepTheirOrderAcrossChunksAndPages) {
  // 473 entries: pages of 200, a page cut short at 230, one large enough to go entry by entry (231 and
  // 232), then the rest; the chunks inside the small pages end at uneven places.
  store(473, {231, 232});
  // The pages are 1–200, 201–230, 231–232, 233–432 and 433–473. The second has only 30 entries, so
  // a short page must not be taken for the last one.
  ASSERT_EQ(export_all({230, 232}).value(), 473u);
  expect_valid_har(target_);
  const auto got = urls();
  ASSERT_EQ(got.size(), 473u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "https://api.test/" + std::to_string(i + 1));
  const std::string text = file_text(target_);
  // 231 % 26 is 23 and 232 % 26 is 24, so these bodies are runs of 'x' and 'y', looked for at full
  // length.
  for (const int i : {231, 232})
    EXPECT_NE(text.find(std::string(2'100'000, 'a' + i % 26)), std::string::npos);
}

TEST_F(HarPageExport, AFailingWriteInAnyChunkKeepsTheTarget) {
  // Exactly one page at the limit of 200, small enough to take the chunked path.
  store(200);
  std::size_t writes = 0;
  {
    FaultyFileOps counting;
    ScopedFileOps installed(counting);
    ASSERT_EQ(export_all().value(), 200u);
    writes = counting.calls(FileOp::Write);
  }
  ASSERT_GE(writes, 20u);  // the page's chunks take many buffers
  // Near the start, in the middle and next to last: with 20 writes these are 2, 10 and 19. The
  // minimum checked above keeps them apart.
  for (const std::size_t n : {std::size_t{2}, writes / 2, writes - 1}) {
    put_file(target_, "the previous file");
    FaultyFileOps faulty;
    faulty.fail_nth(FileOp::Write, n, ENOSPC);
    ScopedFileOps installed(faulty);
    const auto result = export_all();
    ASSERT_FALSE(result) << "write #" << n;
    EXPECT_EQ(std::get<std::error_code>(result.error()), std::error_code(ENOSPC, std::system_category()));
    EXPECT_EQ(file_text(target_), "the previous file");
    EXPECT_TRUE(staging_leftovers(dir_.path()).empty());
  }
}

TEST(HarFileAbandoned, DestroyedExportLeavesNoStagingFile) {
  // Stalled in the first read, and in the read of the next page while a small page is written.
  for (const std::size_t stall_at : {std::size_t{0}, std::size_t{1}}) {
    ScratchDir dir;
    // A single thread runs the jobs one after another, which the drain further down relies on.
    base::ThreadBlockingPool pool(1);
    std::atomic<std::size_t> reads{0};
    std::atomic<bool> stalled{false};
    {
      // The context has its own block so that it can be destroyed while the export is suspended.
      // The folder, the pool and the counters the reader refers to are declared outside and
      // outlive it.
      boost::asio::io_context io;
      // A page read that never answers: the export waits in it with its writer held.
      EntryPageReader pages = [&](uint64_t, uint64_t)
          -> boost::asio::awaitable<storage::sqlite::Result<std::vector<storage::StoredEntry>>> {
        // The count before the increment is compared, so 0 stalls the first read and 1 the second,
        // after one page has been delivered.
        if (reads++ == stall_at) {
          stalled = true;
          boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
          co_await never.async_wait(boost::asio::use_awaitable);
        }
        std::vector<storage::StoredEntry> page(1);
        page[0].sequence = 1;
        page[0].details = testing::exchange("1");
        co_return page;
      };
      // Nothing waits for the result, since the export is meant not to finish; it advances only
      // while the context is run.
      boost::asio::co_spawn(io, export_entry_pages(pool, pages, dir.path() / "trace.har", "Demo", false),
                            boost::asio::detached);
      while (!stalled) io.run_one_for(std::chrono::seconds(10));
      // Let the page's own job finish and hand its writer back, to wait beside the stalled read.
      std::promise<void> drained;
      // Posted behind the page's job on the one thread, this runs only once that job is done. The
      // poll then runs the handlers that are ready, without waiting for the timer.
      pool.post([&drained] { drained.set_value(); });
      drained.get_future().wait();
      io.poll();
      // Shows that a staging file exists before the teardown; otherwise the check for none
      // afterwards would prove nothing.
      ASSERT_EQ(staging_leftovers(dir.path()).size(), 1u);
    }  // the context goes, and the suspended export with it
    // Joined before looking at the folder, so no pool job is still at work on files there.
    pool.join();
    EXPECT_TRUE(staging_leftovers(dir.path()).empty()) << "stalled at read " << stall_at;
    EXPECT_FALSE(fs::exists(dir.path() / "trace.har"));
  }
}

}  // namespace
}  // namespace corvane::har::export_
