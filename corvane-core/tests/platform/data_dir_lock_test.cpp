// The data directory lock between processes: the folder made and the file never truncated, shared
// locks coexisting, an exclusive lock keeping them out.
#include "platform/data_dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/files.h"

namespace corvane::platform {
namespace {

using corvane::testing::ScratchDir;

// A child process that holds `mode` on the lock file until its pipe closes.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& file, int mode) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
      const char ok = (fd >= 0 && ::flock(fd, mode | LOCK_NB) == 0) ? '1' : '0';
      (void)::write(ready[1], &ok, 1);
      char byte;
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    locked_ = ok == '1';
  }
  ~LockHolder() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(DataDirLockTest, CreatesAMissingFolderAndNeverTruncatesTheFile) {
  ScratchDir scratch;
  const auto dir = scratch.path() / "nested" / "data";
  {
    auto lock = DataDirLock::shared(dir);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
  }
  const auto file = dir / kInstanceLockFile;
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  { std::ofstream(file, std::ios::binary) << "kept"; }
  auto again = DataDirLock::shared(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::filesystem::file_size(file), 4u);
}

TEST(DataDirLockTest, SharedLocksCoexistAndAnExclusiveOneKeepsThemOut) {
  ScratchDir scratch;
  const auto file = scratch.path() / kInstanceLockFile;
  {
    LockHolder other(file, LOCK_SH);
    ASSERT_TRUE(other.locked());
    auto ours = DataDirLock::shared(scratch.path());
    EXPECT_TRUE(ours.has_value());
    auto second = DataDirLock::shared(scratch.path());
    EXPECT_TRUE(second.has_value());
  }
  LockHolder exclusive(file, LOCK_EX);
  ASSERT_TRUE(exclusive.locked());
  auto refused = DataDirLock::shared(scratch.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DataDirLockError::Kind::InUse);
  EXPECT_EQ(refused.error().message(), "another Corvane process is using this data directory");
}

TEST(DataDirLockTest, AFolderThatCannotBeMadeIsAnIoError) {
  ScratchDir scratch;
  { std::ofstream(scratch.path() / "file") << "x"; }
  auto failed = DataDirLock::shared(scratch.path() / "file" / "data");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DataDirLockError::Kind::Io);
  EXPECT_TRUE(failed.error().message().starts_with("the data directory could not be locked: "));
}

}  // namespace
}  // namespace corvane::platform
