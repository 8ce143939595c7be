// The Map Local file bodies on real files: the byte limits at and one past, the UTF-8 faults, the
// error kinds, a symbolic link written over, and files whose metadata understates them.
#include "commands/map_local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/blocking_pool.h"
#include "base/unicode.h"
#include "support/files.h"
#include "support/runtime.h"

namespace corvane::commands::map_local_files {
namespace {

namespace fs = std::filesystem;
using corvane::testing::file_text;
using corvane::testing::put_file;
using Kind = MapLocalFileErrorKind;

// The text limit, 8 * 1024 * 1024 bytes. The expected error details below spell it out in decimal
// (8388608, and 8388609 for one byte more), so a changed limit has to be changed there too.
constexpr uint64_t kText = 8'388'608;
// Raw reads have their own limit, three times the text one. A file of kText + 1 bytes is therefore
// refused as text and still read as bytes.
constexpr uint64_t kRaw = 25'165'824;

class MapLocalFilesTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    // Drives the coroutine to its end and hands back its result, so the tests below read as plain
    // sequential calls.
    return runtime_.run(std::move(work));
  }
  std::expected<std::string, MapLocalFileError> read_text(const fs::path& path) {
    return run(read_map_local_file(pool_, path.string()));
  }
  std::expected<models::Bytes, MapLocalFileError> read_raw(const fs::path& path) {
    return run(read_map_local_file_bytes(pool_, path.string()));
  }
  std::expected<void, MapLocalFileError> write(const fs::path& path, std::string content) {
    return run(write_map_local_file(pool_, path.string(), std::move(content)));
  }

  // Members are destroyed in reverse order: the folder goes first, then the pool, and the runtime
  // last.
  corvane::testing::Runtime runtime_{2};
  base::ThreadBlockingPool pool_{2};
  corvane::testing::ScratchDir dir_;
};

TEST_F(MapLocalFilesTest, ReadsUpToTheirLimitsAndRefuseOneBytePast) {
  const auto at = dir_.path() / "at.txt";
  put_file(at, std::string(kText, 'a'));
  EXPECT_EQ(read_text(at)->size(), kText);
  const auto past = dir_.path() / "past.txt";
  put_file(past, std::string(kText + 1, 'a'));
  // The error carries the size twice, in the detail and as a number: 8388608 + 1 = 8388609. The
  // comparison covers kind, detail and size together.
  const MapLocalFileError too_large{Kind::TooLarge, "8388609 bytes exceeds the 8388608 byte limit",
                                    kText + 1};
  EXPECT_EQ(read_text(past).error(), too_large);
  EXPECT_EQ(read_raw(past)->size(), kText + 1);

  const auto raw_past = dir_.path() / "raw.bin";
  put_file(raw_past, std::string(kRaw + 1, 'b'));
  EXPECT_EQ(read_raw(raw_past).error().size, kRaw + 1);

  // An empty file is a success with an empty body for both readers, not an error.
  const auto empty = dir_.path() / "empty";
  put_file(empty, "");
  EXPECT_EQ(read_text(empty), std::string());
  EXPECT_EQ(read_raw(empty), models::Bytes());
}

TEST_F(MapLocalFilesTest, AFileLargerThanItsMetadataSaysIsStillBounded) {
  // Files under /proc report a size of 0 and hold more: the read stops one byte past the limit.
  auto bounded = read_bounded("/proc/self/status", 16);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().kind, Kind::TooLarge);
  // The size is the count at which reading stopped, 16 + 1, and not the file's real length, which
  // the metadata does not give.
  EXPECT_EQ(bounded.error().size, 17u);
  EXPECT_EQ(bounded.error().detail, "17 bytes exceeds the 16 byte limit");
  // With a limit far above the content the same file reads normally, so a reported size of 0 does
  // not by itself make a read fail.
  EXPECT_TRUE(read_bounded("/proc/self/status", kText));
}

TEST_F(MapLocalFilesTest, TextReadsAreStrictUtf8) {
  // No fault means the read has to return the bytes unchanged; otherwise it is the exact detail of
  // a NotText error.
  struct Case {
    std::string bytes;
    std::optional<std::string> fault;
  };
  // The index counts the valid bytes before the fault: "abcde" is 5. E2 82 opens a three-byte
  // sequence, so at the end of the file it is incomplete, while a "z" after it makes those two
  // bytes invalid. A byte-order mark is kept in the text, not stripped.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBFwith a byte-order mark", std::nullopt},
      {std::string("abcde\xFFz"), "invalid utf-8 sequence of 1 bytes from index 5"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"a\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xF0\x9F\x98\x80 and \xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = dir_.path() / "text";
    put_file(path, c.bytes);
    auto text = read_text(path);
    if (!c.fault) {
      EXPECT_EQ(text, c.bytes);
    } else {
      EXPECT_EQ(text.error(), (MapLocalFileError{Kind::NotText, *c.fault, std::nullopt})) << *c.fault;
    }
  }
}

TEST_F(MapLocalFilesTest, PathsThatAreNoFileGiveTheirKind) {
  // A path of nothing but spaces counts as no path at all, for both reads and for the write.
  const MapLocalFileError no_path{Kind::NotFound, "No file path was provided", std::nullopt};
  const MapLocalFileError folder{Kind::NotAFile, "This path is not a regular file", std::nullopt};
  EXPECT_EQ(read_text("   ").error(), no_path);
  EXPECT_EQ(read_raw("   ").error(), no_path);
  EXPECT_EQ(write("   ", "x").error(), no_path);
  EXPECT_EQ(read_text(dir_.path()).error(), folder);
  EXPECT_EQ(read_raw(dir_.path()).error(), folder);
  EXPECT_EQ(write(dir_.path(), "x").error(), folder);
  // A device exists and is no folder, yet it is refused the same way: the rule is a regular file,
  // not merely something other than a directory.
  EXPECT_EQ(read_text("/dev/null").error(), folder);
  const auto missing = read_text(dir_.path() / "missing");
  EXPECT_EQ(missing.error(), (MapLocalFileError{Kind::NotFound, "No such file or directory", std::nullopt}));
  // A write does not create missing parent folders; it fails and leaves the disk as it was.
  EXPECT_EQ(write(dir_.path() / "no-folder" / "file", "x").error().kind, Kind::NotFound);
  EXPECT_FALSE(fs::exists(dir_.path() / "no-folder"));

  // The system's calls end a path at a NUL: the cut path names a real file, which is neither read
  // nor written.
  const fs::path real = dir_.path() / "real.json";
  ASSERT_TRUE(write(real, "kept"));
  // The length 5 is needed: it covers the NUL and the four characters of ".txt". Without it the
  // literal would end at the NUL, cut would equal the real path, and the calls below would
  // succeed.
  const std::string cut = real.string() + std::string("\0.txt", 5);
  const MapLocalFileError refused{
      Kind::NotFound, "Map Local file path must not contain control characters: " + base::debug_quoted(cut),
      std::nullopt};
  EXPECT_EQ(read_text(cut).error(), refused);
  EXPECT_EQ(read_raw(cut).error(), refused);
  EXPECT_EQ(write(cut, "lost").error(), refused);
  EXPECT_EQ(*read_text(real), "kept");
}

TEST_F(MapLocalFilesTest, WritesReplaceTheFileWholeAndRefuseOversizedContent) {
  const auto path = dir_.path() / "mock.json";
  ASSERT_TRUE(write(path, "{}"));
  EXPECT_EQ(file_text(path), "{}");
  ASSERT_TRUE(write(path, std::string(kText, 'z')));
  EXPECT_EQ(fs::file_size(path), kText);
  const auto refused = write(path, std::string(kText + 1, 'y'));
  EXPECT_EQ(refused.error(),
            (MapLocalFileError{Kind::TooLarge, "8388609 bytes exceeds the 8388608 byte limit", kText + 1}));
  // The refused write left the earlier kText bytes in place, neither cut short nor partly
  // overwritten.
  EXPECT_EQ(fs::file_size(path), kText);
  // Shows first that the folder is not empty, since the loop below would pass on an empty one. The
  // loop then allows no entry but the target, so a temporary file left by either kind of write
  // fails the test.
  EXPECT_EQ(fs::directory_iterator(dir_.path()) == fs::directory_iterator(), false);
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path(), path) << "left behind";
}

TEST_F(MapLocalFilesTest, ALinkIsReadThroughAndWrittenOver) {
  const auto target = dir_.path() / "target.txt";
  const auto link = dir_.path() / "link.txt";
  put_file(target, "old");
  fs::create_symlink(target, link);
  EXPECT_EQ(read_text(link), "old");
  ASSERT_TRUE(write(link, "new"));
  // Writing puts a regular file in the link's place instead of following it, so the target keeps
  // "old" although reading went through the link.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(file_text(link), "new");
  EXPECT_EQ(file_text(target), "old");
}

TEST_F(MapLocalFilesTest, TheErrorsJsonCarriesSizeOnlyWhenTooLarge) {
  // Without a size the key is left out altogether, not written as null.
  EXPECT_EQ(models::json_form::write_compact(MapLocalFileError{Kind::NotText, "d", std::nullopt}),
            R"({"kind":"notText","detail":"d"})");
  EXPECT_EQ(models::json_form::write_compact(MapLocalFileError{Kind::TooLarge, "d", 9}),
            R"({"kind":"tooLarge","detail":"d","size":9})");
}

}  // namespace
}  // namespace corvane::commands::map_local_files
