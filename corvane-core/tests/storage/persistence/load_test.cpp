// Loading saved files: a value or absent, unparsable files quarantined under names that never
// replace an earlier copy, folders and unreadable files left aside, and non-UTF-8 paths shown.
#include "storage/persistence/load.h"

#include "storage/persistence/faulty_file_ops.h"
#include "storage/persistence/json_text.h"
#include "storage/persistence/quarantine.h"
#include "storage/persistence/save.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <regex>

namespace corvane::storage::persistence {
namespace {

using nlohmann::json;
using testing::error;
using testing::file_text;
using testing::LogCapture;
using testing::names_in;
using testing::put_file;
using testing::ScratchDir;
using testing::system_text;
using testing::warning;

// Stands in for a record list reader: JSON text that must hold an array.
std::expected<json, std::string> read_list(std::string_view bytes) {
  // A parse failure passes through with the parser's own message and position, so only text that
  // parsed reaches the shape check.
  auto value = parse_json_text(bytes);
  // JSON null parses successfully but is not an array, so it is refused here just as an object is.
  if (value && !value->is_array())
    return std::unexpected("invalid type: expected a sequence at line 1 column 1");
  return value;
}

// 14 March 2026, 09:15:02 UTC.
const auto kMarch14 = std::chrono::system_clock::from_time_t(1773479702);

// Each test gets its own scratch folder with no file at the path yet, so a test that needs content
// puts it there first.
class LoadTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path file = dir / "block_rules.json";
  // Capture starts at info, so an empty list of lines means that neither information, warnings nor
  // errors were logged.
  LogCapture log{logger(), spdlog::level::info};

  // The copy set aside beside the file under "{name}.{kind}-{stamp}", by name; empty if none.
  std::string set_aside_name(const std::string& kind = "corrupt") {
    // The whole name has to match, with a stamp such as 20260314T091502. A name that carries a
    // counter after the stamp, such as -1, does not count as a match.
    const std::regex shape("block_rules\\.json\\." + kind + R"(-\d{8}T\d{6})");
    for (const auto& name : names_in(dir.path())) {
      if (std::regex_match(name, shape)) return name;
    }
    // Callers check for the empty result before they build a path from it, because an empty name
    // would no longer point at a copy.
    return {};
  }

  // The name is passed in after it was found on disk, since its stamp comes from the clock at the
  // moment of the move and cannot be known beforehand.
  testing::LogLine moved_aside_line(const std::string& name) {
    return warning(fmt::format("Moved {}, which could not be loaded, aside to {} before replacing it",
                               file.string(), (dir / name).string()));
  }
};

struct ContentCase {
  const char* name;
  std::string bytes;
  std::optional<json> value;  // what the load gives
  // Null covers two outcomes, a loaded value and a blank file. In both the file has to stay where
  // it is and the log has to stay empty.
  const char* parse_error;    // when the file is quarantined: the reader's message
};

class LoadContent : public LoadTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(LoadContent, GivesValueOrAbsentAndQuarantinesWhatDoesNotParse) {
  const auto& c = GetParam();
  put_file(file, c.bytes);
  EXPECT_EQ(load_json_sync(file, read_list), c.value);
  // Blank files belong to this branch too: their value is absent, yet they are neither quarantined
  // nor reported.
  if (c.parse_error == nullptr) {
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(file_text(file), c.bytes) << "a file that is loaded or blank is left as it is";
    return;
  }
  const std::string moved = set_aside_name();
  // The name is required before going on, because the content check and the expected log line are
  // both built from it.
  ASSERT_FALSE(moved.empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(file_text(dir / moved), c.bytes);
  EXPECT_EQ(log.lines(),
            std::vector{error(fmt::format("Failed to parse {}: {}; quarantined corrupt file at {}",
                                          file.string(), c.parse_error, (dir / moved).string()))});
}

// Blank means whitespace including form feed, but after a value a form feed is an error: in "[]\f"
// it is the third byte, hence column 3. In the truncated case the second line holds nine
// characters, two spaces, the brace, the quoted key, the colon and a space, so input ends at
// column 9. In "[1e999]" the number's last digit is the sixth character. Empty text gives absent
// while "[]" gives an empty array, and the two must stay distinct.
INSTANTIATE_TEST_SUITE_P(
    Contents, LoadContent,
    ::testing::Values(
        ContentCase{"Empty", "", std::nullopt, nullptr},
        ContentCase{"BlankWithFormFeed", " \t\n\r\f \n", std::nullopt, nullptr},
        ContentCase{"EmptyListThenWhitespace", "[]\n  \n", json::array(), nullptr},
        ContentCase{"List", "[\n  {\n    \"id\": \"a\"\n  }\n]", json::array({{{"id", "a"}}}), nullptr},
        ContentCase{"FormFeedAfterValue", "[]\f", std::nullopt, "trailing characters at line 1 column 3"},
        ContentCase{"ByteOrderMark", "\xEF\xBB\xBF[]", std::nullopt, "expected value at line 1 column 1"},
        ContentCase{"Truncated", "[\n  {\"id\": ", std::nullopt,
                    "EOF while parsing a value at line 2 column 9"},
        ContentCase{"NumberTooLarge", "[1e999]", std::nullopt, "number out of range at line 1 column 6"},
        ContentCase{"WrongShape", "{}", std::nullopt, "invalid type: expected a sequence at line 1 column 1"},
        ContentCase{"Null", "null", std::nullopt, "invalid type: expected a sequence at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadTest, MissingFileOrFolderIsAbsentSilently) {
  EXPECT_EQ(load_json_sync(file, read_list), std::nullopt);
  EXPECT_EQ(load_json_sync(dir / "workspaces/none/block_rules.json", read_list), std::nullopt);
  // Here the parent exists but is a plain file, so the lookup fails for another reason than a
  // missing name. It still has to count as absent, without a log line.
  put_file(dir / "plain", "x");
  EXPECT_EQ(load_json_sync(dir / "plain/block_rules.json", read_list), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoadTest, FolderAtThePathIsLoggedAndLeftAloneUntilASaveMovesItAside) {
  // The folder is given a child so that it is not empty, and so that the later check can show it
  // was moved with its contents.
  fs::create_directories(file / "inside");
  EXPECT_EQ(load_json_sync(file, read_list), std::nullopt);
  EXPECT_EQ(log.lines(),
            std::vector{error(fmt::format("Failed to read {}: {}", file.string(), system_text(EISDIR)))});
  EXPECT_TRUE(fs::is_directory(file));
  // One name in the scratch folder means that the load itself set nothing aside.
  EXPECT_EQ(names_in(dir.path()).size(), 1u);

  // Left in place, the folder would fail this save and every later one.
  ASSERT_TRUE(write_json_sync(file, json::array(), "block rules"));
  EXPECT_EQ(file_text(file), "[]");
  // The kind is "unreadable" and not "corrupt" because the read failed; no bytes ever reached the
  // parser.
  const std::string kept = set_aside_name("unreadable");
  ASSERT_FALSE(kept.empty()) << "names: " << ::testing::PrintToString(names_in(dir.path()));
  EXPECT_TRUE(fs::is_directory(dir / kept / "inside"));
  EXPECT_EQ(log.lines().back(), moved_aside_line(kept));
  // The path now holds an ordinary file, so this save replaces it and the count stays at two: the
  // file and the one folder set aside.
  ASSERT_TRUE(write_json_sync(file, json::array({1}), "block rules"));
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

TEST_F(LoadTest, QuarantineNamesCountUpAndNeverReplaceAnEarlierCopy) {
  const std::string stamp = "20260314T091502";
  // The time is passed to the quarantine call instead of being read from the clock, which lets the
  // test occupy the exact names the call will try.
  EXPECT_EQ(utc_stamp(kMarch14), stamp);
  // The plain stamped name and its -1 variant are taken from the start, so the search has to reach
  // at least -2.
  put_file(dir / ("block_rules.json.corrupt-" + stamp), "first");
  put_file(dir / ("block_rules.json.corrupt-" + stamp + "-1"), "second");

  put_file(file, "third");
  FaultyFileOps ops;
  // Declared after the operations it installs, this is destroyed before them, so the installation
  // does not outlive the object.
  ScopedFileOps installed(ops);
  // Another copy appears at the next free name between looking and moving: it is kept too.
  ops.before(FileOp::RenameNoReplace, [&, done = false]() mutable {
    // The first two moves aim at the taken names and the third at -2. Putting a file there just
    // before that move makes it collide as well, so the fourth attempt, -3, is the one that lands.
    // The flag keeps the hook from acting twice.
    if (ops.calls(FileOp::RenameNoReplace) == 3 && !done) {
      done = true;
      put_file(dir / ("block_rules.json.corrupt-" + stamp + "-2"), "racing");
    }
  });
  const auto moved = quarantine_corrupt_file(file, kMarch14);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir / ("block_rules.json.corrupt-" + stamp + "-3"));
  EXPECT_EQ(file_text(dir / ("block_rules.json.corrupt-" + stamp)), "first");
  EXPECT_EQ(file_text(dir / ("block_rules.json.corrupt-" + stamp + "-1")), "second");
  EXPECT_EQ(file_text(dir / ("block_rules.json.corrupt-" + stamp + "-2")), "racing");
  EXPECT_EQ(file_text(*moved), "third");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LoadTest, PathWithoutFinalNameQuarantinesAsStateJson) {
  // A path ending in ".." has no usable file name, so the fallback name is used. The move itself
  // cannot succeed, and the error's record of the attempted path is what shows the name.
  const auto moved = quarantine_corrupt_file(dir.path() / "..", kMarch14);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().tried.filename(), "state.json.corrupt-20260314T091502");
}

TEST_F(LoadTest, FailedQuarantineKeepsTheFileUntilASaveMovesItAside) {
  put_file(file, "[oops");
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  // Only the first move fails. That is the one made by the load, so the move made later by the
  // save goes through.
  ops.fail_nth(FileOp::RenameNoReplace, 1, EACCES);
  EXPECT_EQ(load_json_sync(file, read_list), std::nullopt);
  ASSERT_EQ(log.lines().size(), 1u);
  // Doubled braces are how the format string yields single ones, so the digit counts reach the
  // regular expression as {8} and {6}. The stamp is matched by shape because it comes from the
  // real clock.
  const std::regex logged(fmt::format(
      R"(Failed to parse {0}: expected value at line 1 column 2; failed to quarantine corrupt file at {0}\.corrupt-\d{{8}}T\d{{6}}: {1})",
      file.string(), system_text(EACCES)));
  EXPECT_TRUE(std::regex_match(log.lines()[0].text, logged)) << log.lines()[0];
  EXPECT_EQ(file_text(file), "[oops");

  // The save does not destroy what the load could not use.
  ASSERT_TRUE(write_json_sync(file, json::array(), "block rules"));
  EXPECT_EQ(file_text(file), "[]");
  // The bytes were read and failed only in parsing, so the copy made by the save still has the
  // "corrupt" kind.
  const std::string moved = set_aside_name();
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(file_text(dir / moved), "[oops");
  EXPECT_EQ(log.lines().back(), moved_aside_line(moved));
}

TEST_F(LoadTest, UnreadableFileIsKeptAsideBeforeASaveReplacesIt) {
  put_file(file, "[\"user data\"]");
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  // The content is a valid list, so the injected read error is the sole reason the load gives
  // nothing.
  ops.fail_nth(FileOp::Read, 1, EIO);
  EXPECT_EQ(load_json_sync(file, read_list), std::nullopt);
  EXPECT_EQ(log.lines(),
            std::vector{error(fmt::format("Failed to read {}: {}", file.string(), system_text(EIO)))});
  EXPECT_EQ(file_text(file), "[\"user data\"]") << "a failed read leaves the file untouched";

  ASSERT_TRUE(write_json_sync(file, json::array({1}), "block rules"));
  EXPECT_EQ(file_text(file), "[\n  1\n]");
  const std::string kept = set_aside_name("unreadable");
  ASSERT_FALSE(kept.empty()) << "names: " << ::testing::PrintToString(names_in(dir.path()));
  EXPECT_EQ(file_text(dir / kept), "[\"user data\"]");
  EXPECT_EQ(log.lines().back(), moved_aside_line(kept));

  // Once set aside, later saves replace the file as usual.
  ASSERT_TRUE(write_json_sync(file, json::array(), "block rules"));
  // Two names after two saves show that the second one set nothing more aside: its predecessor's
  // output is ordinary content and may be replaced.
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

TEST_F(LoadTest, SaveFailsRatherThanReplaceAnUnreadableFileItCannotKeep) {
  put_file(file, "[\"user data\"]");
  FaultyFileOps ops;
  ScopedFileOps installed(ops);
  ops.fail_nth(FileOp::Read, 1, EACCES);
  // All moves that refuse to replace fail from here on, so there is no way to keep a copy and the
  // save has to give up.
  ops.fail_always(FileOp::RenameNoReplace, EROFS);
  // The value does not matter here. The call is made for its failed read, which is what obliges
  // the next save to keep the file first.
  load_json_sync(file, read_list);
  // The reported error is that of the failed move, EROFS, not the EACCES from the earlier read.
  EXPECT_EQ(write_json_sync(file, json::array(), "block rules"),
            std::unexpected("Failed to write block rules: " + system_text(EROFS)));
  EXPECT_EQ(file_text(file), "[\"user data\"]");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.lines()[1].text.starts_with(
      fmt::format("Kept {} in place, which could not be loaded", file.string())))
      << log.lines()[1];
}

TEST(ValueTreeText, LaterDuplicateKeyWinsAndDeepNestingIsRefused) {
  EXPECT_EQ(parse_json_text(R"({"main": {"x": 1}, "main": {"x": 2}})"), json({{"main", {{"x", 2}}}}));
  // The brackets balance, so depth is the only ground for refusal. The limit has to act while
  // parsing, before such nesting can use up the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto refused = parse_json_text(deep);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("recursion limit exceeded at line 1 column")) << refused.error();
}

TEST(DisplayPath, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // The literal holding the byte 0xFF is split before the letter b, which is itself a hex digit
  // and would otherwise be read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/r\xC3\xA8gles.json", "/data/r\xC3\xA8gles.json"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"a\xE2\x82", "a" + r},              // a truncated sequence is one
      {"\xF0\x9F\x98.json", r + ".json"},  // also when four bytes long
      {"\xED\xA0\x80", r + r + r},         // a surrogate is three ill-formed bytes
      {"\xC0\xAF", r + r},                 // an overlong form too
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(display_path(raw), shown) << ::testing::PrintToString(raw);
}

}  // namespace
}  // namespace corvane::storage::persistence
