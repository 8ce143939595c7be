// The path writer: the later decided write wins whatever order commits run in, discards, atomic
// writes that leave the old content on any failed step, staged replaces and leftover sweeps.
#include "storage/persistence/path_writer.h"

#include "storage/persistence/faulty_file_ops.h"
#include "support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace corvane::storage::persistence {
namespace {

using testing::error;
using testing::file_text;
using testing::LogCapture;
using testing::names_in;
using testing::put_file;
using testing::ScratchDir;
using testing::system_text;
using testing::warning;

// The target is only a path at first. Tests that need old content create it, and the others also
// show that a first write works without an existing file.
class PathWriterTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path target = dir / "ssl_hosts.json";
};

TEST_F(PathWriterTest, LaterDecidedWriteWinsWhateverOrderCommitsRunIn) {
  auto writer = path_writer(target);
  // Taking a sequence marks the moment a write is decided, and committing is a separate, later
  // step. Three are taken up front so that the commits can run in another order.
  const auto s1 = writer->take_sequence();
  const auto s2 = writer->take_sequence();
  const auto s3 = writer->take_sequence();
  EXPECT_EQ(s1, 1u);  // the first write of a path lands against the start values

  EXPECT_EQ(writer->commit(s3, target, "three"), CommitOutcome::Written);
  // Being superseded is a successful result with its own outcome, not an error, so callers can
  // tell a skipped write from a failed one.
  EXPECT_EQ(writer->commit(s1, target, "one"), CommitOutcome::Superseded);
  EXPECT_EQ(writer->commit(s2, target, "two"), CommitOutcome::Superseded);
  EXPECT_EQ(file_text(target), "three");

  // In order, every one lands.
  const auto s4 = writer->take_sequence();
  const auto s5 = writer->take_sequence();
  EXPECT_EQ(writer->commit(s4, target, "four"), CommitOutcome::Written);
  EXPECT_EQ(writer->commit(s5, target, "five"), CommitOutcome::Written);
  EXPECT_EQ(file_text(target), "five");
}

TEST_F(PathWriterTest, FailedNewerWriteLetsOlderPendingOneLand) {
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  auto writer = path_writer(target);
  const auto s1 = writer->take_sequence();
  const auto s2 = writer->take_sequence();
  // The fault hits the first flush, which belongs to the commit of the newer write because that
  // one runs first.
  ops.fail_nth(FileOp::Sync, 1, EIO);
  EXPECT_EQ(writer->commit(s2, target, "two"), std::unexpected(std::error_code(EIO, std::system_category())));
  // A sequence counts as landed only when its write succeeds. The newer one failed, so nothing
  // later than this write is in place and it may go ahead; otherwise both changes would be lost.
  EXPECT_EQ(writer->commit(s1, target, "one"), CommitOutcome::Written);
  EXPECT_EQ(file_text(target), "one");
}

TEST_F(PathWriterTest, PathsAreComparedByComponentOnly) {
  const std::string text = target.string();
  // Equal results mean the same writer and so one shared order of writes. Two writers for one file
  // would each count alone, and an older write could then replace a newer one.
  EXPECT_EQ(path_writer(text), path_writer(dir.path().string() + "//ssl_hosts.json"));
  // A trailing separator makes no difference here, although std::filesystem::path treats "sub" and
  // "sub/" as unequal.
  EXPECT_EQ(path_writer(dir.path() / "sub"), path_writer(dir.path().string() + "/sub/"));
  // No other normalisation: a leading "." makes another path with its own writer and sequences.
  const auto plain = path_writer("ssl_hosts.json");
  const auto dotted = path_writer("./ssl_hosts.json");
  EXPECT_NE(plain, dotted);
  plain->take_sequence();
  // Reading the next sequence does not take it. The value is still 1 after the other writer handed
  // one out, so the two count separately.
  EXPECT_EQ(dotted->next_sequence(), 1u);
}

TEST_F(PathWriterTest, DiscardSkipsEveryWriteDecidedBeforeItUnderTheFolder) {
  fs::create_directories(dir / "workspaces/a");
  fs::create_directories(dir / "workspaces2");
  const fs::path inside = dir / "workspaces/a/block_rules.json";
  const fs::path sibling = dir / "workspaces2/block_rules.json";
  auto in_writer = path_writer(inside);
  auto target_writer = path_writer(target);
  auto sibling_writer = path_writer(sibling);
  // All three writes are decided before the discard, so their location alone settles which of them
  // it drops.
  const auto in_old = in_writer->take_sequence();
  const auto target_old = target_writer->take_sequence();
  const auto sibling_old = sibling_writer->take_sequence();

  discard_pending_writes(dir / "workspaces");
  EXPECT_EQ(in_writer->commit(in_old, inside, "old"), CommitOutcome::Superseded);
  // The target lies beside the discarded folder, not in it, so its pending write stays valid.
  EXPECT_EQ(target_writer->commit(target_old, target, "kept"), CommitOutcome::Written);
  // workspaces2 only begins with the folder's name; it is not under it.
  EXPECT_EQ(sibling_writer->commit(sibling_old, sibling, "kept"), CommitOutcome::Written);
  // The folder itself still exists, so a commit that ignored the discard would have been able to
  // create this file.
  EXPECT_FALSE(fs::exists(inside));
}

TEST_F(PathWriterTest, DiscardLetsWritesDecidedAfterItLand) {
  auto writer = path_writer(target);
  const auto before = writer->take_sequence();
  // Here the discard names the folder that directly holds the target. It cuts off the sequences
  // taken so far and does not close the writer for later ones.
  discard_pending_writes(dir.path());
  const auto after = writer->take_sequence();
  EXPECT_EQ(writer->commit(before, target, "before"), CommitOutcome::Superseded);
  EXPECT_EQ(writer->commit(after, target, "after"), CommitOutcome::Written);
  EXPECT_EQ(file_text(target), "after");
}

TEST_F(PathWriterTest, WriteAtomicReplacesTheTargetAndLeavesNothingElse) {
  put_file(target, "old");
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  // The hook runs at the last moment before the switch, when the new bytes are complete but not
  // yet visible under the target's name.
  ops.before(FileOp::Rename, [&] {
    // Up to the rename a reader still sees the old content, and the new one waits in a sibling.
    EXPECT_EQ(file_text(target), "old");
    // The two names are the target and its temporary sibling.
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  });
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(file_text(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ssl_hosts.json"});
  // One flush for the file's content and one for its folder: the first comes before the rename,
  // the second makes the new directory entry durable.
  EXPECT_EQ(ops.calls(FileOp::Sync), 1u);
  EXPECT_EQ(ops.calls(FileOp::SyncDir), 1u);
}

TEST_F(PathWriterTest, WriteAtomicContinuesShortAndInterruptedWrites) {
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  // The text is 19 bytes long, so at three bytes a call it takes at least seven writes, and the
  // loop has to resume from the right offset after each one.
  ops.limit_write_size(3);
  // An interrupted call has written nothing, so it has to be repeated from the same offset.
  // Treating it as a failure, or as progress, would lose the write or leave a gap.
  ops.fail_nth(FileOp::Write, 2, EINTR);
  ops.fail_nth(FileOp::Sync, 1, EINTR);
  const std::string bytes = "[\n  \"example.com\"\n]";
  ASSERT_TRUE(write_atomic(target, bytes));
  EXPECT_EQ(file_text(target), bytes);
}

TEST_F(PathWriterTest, WriteIntoMissingFolderFailsWithNotFound) {
  const auto result = write_atomic(dir / "missing/ssl_hosts.json", "x");
  ASSERT_FALSE(result);
  // The system error code is compared with a portable condition, which matches by meaning and not
  // by category.
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  // The missing folder is not created on the way, so a write cannot bring back a folder that has
  // been deleted.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// One fault for a single run of the write: the operation that fails the first time it is called
// and the error number it gives.
struct FailingStep {
  FileOp op;
  int error_number;
};

class WriteStepFailure : public PathWriterTest, public ::testing::WithParamInterface<FailingStep> {};

// Whichever step before the rename fails, the error comes back unchanged, the target keeps its old
// content, no temporary file is left, and the sequence does not count as committed.
TEST_P(WriteStepFailure, LeavesTargetIntactAndNoTemporary) {
  put_file(target, "old");
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  // Only the first call of the step fails, so the commit of the older write at the end runs
  // without a fault.
  ops.fail_nth(GetParam().op, 1, GetParam().error_number);
  auto writer = path_writer(target);
  // Both sequences are taken before the failing commit, which leaves an older write pending to
  // test the writer's state afterwards.
  const auto older = writer->take_sequence();
  const auto newer = writer->take_sequence();
  const auto result = writer->commit(newer, target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().value(), GetParam().error_number);
  EXPECT_EQ(file_text(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"ssl_hosts.json"});
  // Had the failed commit been recorded as landed, this one would come back as superseded.
  EXPECT_EQ(writer->commit(older, target, "older"), CommitOutcome::Written);
}

// The folder flush is not among these steps because it comes after the rename, when the target
// already holds the new content. Open and write each appear with two error numbers to show that
// the code is passed on and not replaced by a fixed one.
INSTANTIATE_TEST_SUITE_P(EachStep, WriteStepFailure,
                         ::testing::Values(FailingStep{FileOp::Open, ENOSPC},
                                           FailingStep{FileOp::Open, EACCES},
                                           FailingStep{FileOp::Write, ENOSPC},
                                           FailingStep{FileOp::Write, EIO}, FailingStep{FileOp::Sync, EIO},
                                           FailingStep{FileOp::Close, EIO},
                                           FailingStep{FileOp::Rename, EXDEV}));

// The content is in place once renamed: a failed folder flush is warned of, and the write succeeds, so
// a caller never undoes a change the file already holds.
TEST_F(PathWriterTest, FolderFlushFailureIsWarnedOfAndTheLandedWriteSucceeds) {
  put_file(target, "old");
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  auto writer = path_writer(target);
  const auto older = writer->take_sequence();
  const auto newer = writer->take_sequence();
  // This flush follows the rename, so the fault arrives when the old content is already gone.
  ops.fail_nth(FileOp::SyncDir, 1, EIO);
  corvane::testing::LogCapture logs;
  EXPECT_EQ(writer->commit(newer, target, "new"), CommitOutcome::Written);
  EXPECT_EQ(file_text(target), "new");
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"Wrote " + target.string() + ", but could not flush its folder: " +
                                     std::error_code(EIO, std::system_category()).message()});
  // The content took the target's place, so the older write must not put the file back.
  EXPECT_EQ(writer->commit(older, target, "older"), CommitOutcome::Superseded);
  EXPECT_EQ(file_text(target), "new");
}

TEST_F(PathWriterTest, TemporaryNameIsTargetNameMarkerAndFreshUuid) {
  // The fixed 4 and the [89ab] class are the version and variant digits of a random UUID. Letters
  // are lower case only, which the sweep also relies on to tell these names from others.
  const std::regex shape(
      R"(ssl_hosts\.json\.corvane-tmp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  const auto first = temporary_path(target);
  const auto second = temporary_path(target);
  // The temporary file has to share the target's folder, because a rename is atomic only within
  // one file system.
  EXPECT_EQ(first.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(first.filename().string(), shape)) << first;
  // Two calls for one target give different names, so writes that overlap do not fill the same
  // temporary file.
  EXPECT_NE(first, second);
  EXPECT_TRUE(is_temporary_name(first.filename().string()));
  // A name without an extension gets the marker after one added dot.
  EXPECT_TRUE(
      temporary_path(dir / "proxy_state").filename().string().starts_with("proxy_state.corvane-tmp-"));
}

TEST_F(PathWriterTest, ReplaceAtomicMovesTheStagedFileInSequenceOrder) {
  const fs::path staged = dir / "staged.json";
  put_file(target, "old");
  put_file(staged, "staged");
  // The staged file is renamed and not copied, which is why it is gone afterwards.
  ASSERT_TRUE(replace_atomic(target, staged));
  EXPECT_EQ(file_text(target), "staged");
  EXPECT_FALSE(fs::exists(staged));

  // A rename of a staged file fails: the staged file and the target both stay.
  put_file(staged, "again");
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  // On failure the staged file has to survive, since it may be the only copy of the new content
  // and the caller may want to try again.
  ops.fail_nth(FileOp::Rename, 1, EIO);
  EXPECT_FALSE(replace_atomic(target, staged));
  EXPECT_EQ(file_text(target), "staged");
  EXPECT_EQ(file_text(staged), "again");
}

TEST_F(PathWriterTest, SupersededReplaceWarnsSucceedsAndLeavesStagedFile) {
  LogCapture log{logger(), spdlog::level::info};
  const fs::path staged = dir / "staged.json";
  put_file(staged, "staged");
  auto writer = path_writer(target);
  // The helper lets a newer sequence land while the replace is under way. The replace still
  // reports success, because a later decision has already taken its place.
  EXPECT_TRUE(
      testing::with_newer_write_landing_first(*writer, [&] { return replace_atomic(target, staged); }));
  // The skipped replace does not delete the staged file; what becomes of it is left to the caller.
  EXPECT_EQ(file_text(staged), "staged");
  // The newer write counts as landed without creating this file, so its absence shows that the
  // staged content was not moved in.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(log.lines(),
            std::vector{warning(fmt::format("Skipped superseded write of {}; a newer one had already landed",
                                            target.string()))});
}

TEST_F(PathWriterTest, RemovalsTreatMissingAsSuccessAndNameThePathOnFailure) {
  EXPECT_TRUE(remove_file_if_present(dir / "none.json"));
  EXPECT_TRUE(remove_dir_if_present(dir / "none"));
  fs::create_directories(dir / "workspaces/a");
  put_file(dir / "workspaces/a/x.json", "x");
  put_file(target, "x");
  EXPECT_TRUE(remove_dir_if_present(dir / "workspaces"));
  EXPECT_TRUE(remove_file_if_present(target));
  EXPECT_TRUE(names_in(dir.path()).empty());

  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  // Both paths are missing by now, so without the faults these removals would succeed. Only an
  // error that means "not there" counts as success; others come back with the path in front.
  ops.fail_always(FileOp::Unlink, EACCES);
  ops.fail_always(FileOp::RemoveAll, EPERM);
  EXPECT_EQ(remove_file_if_present(target), std::unexpected(target.string() + ": " + system_text(EACCES)));
  EXPECT_EQ(remove_dir_if_present(dir / "tools"),
            std::unexpected((dir / "tools").string() + ": " + system_text(EPERM)));
}

TEST_F(PathWriterTest, SweepRemovesOnlyLeftoverTemporarySiblings) {
  LogCapture log{logger(), spdlog::level::info};
  fs::create_directories(dir / "workspaces/a");
  // The name comes from the same function that real writes use, and it lies two folders down, so
  // the sweep has to descend to find it.
  const fs::path nested = temporary_path(dir / "workspaces/a/block_rules.json");
  const fs::path top = temporary_path(target);
  put_file(nested, "half");
  put_file(top, "half");
  put_file(target, "kept");
  // Names that only resemble ours stay: a wrong-length id, another marker, an upper-case id.
  const std::vector<std::string> lookalikes = {
      "a.json.corvane-tmp-1234",
      "a.json.tmp-0b2c7d4e-9f1a-4c3b-8d2e-1f0a9b8c7d6e",
      "a.json.corvane-tmp-0B2C7D4E-9F1A-4C3B-8D2E-1F0A9B8C7D6E",
      ".corvane-tmp-0b2c7d4e-9f1a-4c3b-8d2e-1f0a9b8c7d6e",
  };
  for (const auto& name : lookalikes) put_file(dir / name, "user");

  // The count covers removed files only: the nested one and the one beside the target.
  EXPECT_EQ(sweep_temporary_files(dir.path()), 2u);
  auto expected = std::set<std::string>(lookalikes.begin(), lookalikes.end());
  expected.insert({"ssl_hosts.json", "workspaces"});
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_TRUE(names_in(dir / "workspaces/a").empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The lines are counted and not compared in sequence, so the test does not depend on the order
  // in which folders are walked.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       testing::info("Removed leftover temporary file " + top.string())),
            1);
  // A folder that does not exist has nothing to sweep and gives zero, not an error.
  EXPECT_EQ(sweep_temporary_files(dir / "missing"), 0u);
}

}  // namespace
}  // namespace corvane::storage::persistence
