// The data directory is the owner's alone under a permissive creation mask, and an older wide tree
// is narrowed once without following links.
#include "storage/persistence/private_paths.h"

#include <sys/stat.h>

#include "storage/persistence/support.h"

namespace corvane::storage::persistence {
namespace {

using testing::LogCapture;
using testing::put_file;
using testing::ScratchDir;

// Uses lstat, so a link would report its own mode and not that of the file it points to. A path
// that cannot be examined gives 07777, which none of the checks expect, so it fails them.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}

// The usual file-creation mask of a desktop session, which lets everyone read what is made.
class UsualUmask {
 public:
  UsualUmask() : previous_(::umask(022)) {}
  ~UsualUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(PrivatePaths, WhatTheDataDirectoryMakesIsTheOwnersAlone) {
  // Under mask 022 a folder made with default permissions would end up as 0755, so 0700 below can
  // only come from an explicit choice.
  UsualUmask umask;
  ScratchDir dir;
  const fs::path data = dir / "home/data";
  // The result is an error that is false on success, so the negated checks in this test expect
  // success.
  ASSERT_FALSE(create_private_folders(data / "certs"));
  for (const fs::path& folder : {dir / "home", data, data / "certs"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;

  // A folder already there is left to the start-up narrowing, and a file in the way is an error.
  fs::create_directory(data / "kept");
  fs::permissions(data / "kept", fs::perms(0755));
  EXPECT_FALSE(create_private_folders(data / "kept"));
  EXPECT_EQ(mode_of(data / "kept"), 0755u);
  put_file(data / "file", "x");
  EXPECT_TRUE(create_private_folders(data / "file" / "below"));

  ASSERT_TRUE(write_atomic(data / "rules.json", "[]"));
  EXPECT_EQ(mode_of(data / "rules.json"), 0600u);

  EXPECT_FALSE(create_private_file(data / "sessions.db"));
  EXPECT_EQ(mode_of(data / "sessions.db"), 0600u);
  // The file now has content, so the second call has to leave it alone; truncating it would
  // destroy an existing database.
  put_file(data / "sessions.db", "kept");
  EXPECT_FALSE(create_private_file(data / "sessions.db"));
  EXPECT_EQ(testing::file_text(data / "sessions.db"), "kept");
}

TEST(PrivatePaths, AnOlderWideTreeIsNarrowedOnceWithoutFollowingLinks) {
  ScratchDir dir;
  const fs::path data = dir / "data";
  put_file(data / "settings.json", "{}");
  put_file(data / "workspaces/w1/block_rules.json", "[]");
  put_file(data / "certs/quorlin-ca.key", "key");
  put_file(data / "read_only.txt", "r");
  put_file(dir / "elsewhere.txt", "not ours");
  fs::create_symlink(dir / "elsewhere.txt", data / "link.txt");
  // These three are the folders the first pass should count. The certs folder is already 0700 and
  // is left out of the total.
  for (const fs::path& folder : {data, data / "workspaces", data / "workspaces/w1"})
    fs::permissions(folder, fs::perms(0755));
  for (const fs::path& file :
       {data / "settings.json", data / "workspaces/w1/block_rules.json", dir / "elsewhere.txt"})
    fs::permissions(file, fs::perms(0644));
  fs::permissions(data / "certs", fs::perms(0700));
  fs::permissions(data / "certs/quorlin-ca.key", fs::perms(0600));
  // Readable by everyone but writable by none: narrowing should take away the others' access
  // without giving the owner write access, so 0444 becomes 0400.
  fs::permissions(data / "read_only.txt", fs::perms(0444));

  LogCapture log(logger(), spdlog::level::info);
  const NarrowedEntries narrowed = make_private_tree(data);
  EXPECT_EQ(narrowed.folders, 3u);
  // The three files are the settings, the block rules and the read-only one. The key is already
  // 0600, and the file behind the link lies outside the tree.
  EXPECT_EQ(narrowed.files, 3u);
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "Restricted 3 folders and 3 files in " + data.string() + " to their owner alone"));
  for (const fs::path& folder : {data, data / "workspaces", data / "workspaces/w1", data / "certs"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const fs::path& file : {data / "settings.json", data / "workspaces/w1/block_rules.json"})
    EXPECT_EQ(mode_of(file), 0600u) << file;
  EXPECT_EQ(mode_of(data / "read_only.txt"), 0400u);
  // Changing permissions through the link would have altered this file.
  EXPECT_EQ(mode_of(dir / "elsewhere.txt"), 0644u);

  LogCapture again(logger(), spdlog::level::info);
  const NarrowedEntries second = make_private_tree(data);
  // Nothing is left to change on a second pass, so the totals are zero and no line is logged,
  // which keeps repeated starts quiet.
  EXPECT_EQ(second.folders + second.files, 0u);
  EXPECT_TRUE(again.at(spdlog::level::info).empty());
}

}  // namespace
}  // namespace corvane::storage::persistence
