// The endpoint on disk: path limits, modes, the temporary name, replacing a stale socket, refusing a
// live one, leaving a foreign one at removal, and the stdio client configuration.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "mcp/mcp_test_support.h"
#include "mcp/socket.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::mcp {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A socket bound at `path` by someone else, as another process would leave it.
int bind_other_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// A data directory under `base` whose socket path is exactly `length` bytes long.
fs::path data_dir_for_length(const fs::path& base, std::size_t length) {
  const std::size_t fixed = base.native().size() + std::string_view("/mcp/default.sock").size() + 1;
  return base / std::string(length - fixed, 'd');
}

class McpSocketTest : public ::testing::Test {
 protected:
  ::corvane::testing::Runtime runtime;
  testing::TempDir dir;
};

TEST_F(McpSocketTest, SocketPathsUpTo103BytesBindAndLongerOnesCreateNothing) {
  const fs::path fits = data_dir_for_length(dir.path(), 103) / "mcp" / "default.sock";
  ASSERT_EQ(fits.native().size(), 103u);
  auto bound = bind(fits, runtime.executor());
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_TRUE(S_ISSOCK(mode_of(fits)));

  const fs::path too_long = data_dir_for_length(dir.path(), 104) / "mcp" / "default.sock";
  ASSERT_EQ(too_long.native().size(), 104u);
  auto refused = bind(too_long, runtime.executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::invalid_argument);
  EXPECT_EQ(
      refused.error().message,
      "the data directory is too deep for a Unix domain socket address, which holds 104 bytes at most: " +
          too_long.string());
  EXPECT_FALSE(fs::exists(too_long.parent_path().parent_path()));

  auto no_parent = bind("default.sock", runtime.executor());
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "socket path has no parent");
}

TEST_F(McpSocketTest, TheFolderBecomes700AndTheSocket600) {
  const fs::path folder = dir.path() / "mcp";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  const auto previous = ::umask(0);  // the modes must not come from a permissive mask
  auto bound = bind(folder / "default.sock", runtime.executor());
  ::umask(previous);
  ASSERT_TRUE(bound);
  EXPECT_EQ(mode_of(folder) & 0777, 0700u);
  EXPECT_EQ(mode_of(folder / "default.sock") & 0777, 0600u);
  EXPECT_FALSE(fs::exists(folder / (".") += std::to_string(::getpid())));

  // Folders it makes itself are private too.
  auto nested = bind(dir.path() / "a" / "b" / "mcp" / "default.sock", runtime.executor());
  ASSERT_TRUE(nested);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "mcp") & 0777, 0700u);
}

TEST_F(McpSocketTest, LeftoversAtTheTemporaryNameAndStaleSocketsAreHandled) {
  const fs::path folder = dir.path() / "mcp";
  const fs::path temporary = folder / ("." + std::to_string(::getpid()));
  ::corvane::testing::put_file(temporary, "left over");
  ::corvane::testing::put_file(folder / "default.sock", "stale");
  auto bound = bind(folder / "default.sock", runtime.executor());
  ASSERT_TRUE(bound);
  EXPECT_TRUE(S_ISSOCK(mode_of(folder / "default.sock")));
  EXPECT_FALSE(fs::exists(temporary));
  bound->close();

  // A folder at the temporary name is not ours to remove.
  fs::create_directory(temporary);
  auto refused = bind(folder / "default.sock", runtime.executor());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code, std::errc::invalid_argument);
  EXPECT_TRUE(fs::is_directory(temporary));
}

// A socket a server answers on keeps its server, also when that server is too busy to take the
// connection now; one nobody listens on any more is replaced.
TEST_F(McpSocketTest, ALiveSocketIsLeftAloneAndADeadOneIsReplaced) {
  const fs::path path = dir.path() / "mcp" / "default.sock";
  fs::create_directories(path.parent_path());
  ::close(bind_other_socket(path));  // a crashed run's socket: bound, nobody listening
  auto first = bind(path, runtime.executor());
  ASSERT_TRUE(first) << first.error().message;
  const auto published = current_identity(path);

  auto second = bind(path, runtime.executor());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, std::errc::address_in_use);
  EXPECT_EQ(second.error().message, "a server already answers on " + path.string());
  EXPECT_EQ(current_identity(path), published);
  EXPECT_FALSE(fs::exists(path.parent_path() / ("." + std::to_string(::getpid()))));
  testing::RawClient client(path);
  EXPECT_TRUE(client.connected());

  first->close();
  auto third = bind(path, runtime.executor());
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_NE(current_identity(path), published);

  const fs::path busy_path = dir.path() / "busy.sock";
  const int busy = bind_other_socket(busy_path);
  ASSERT_EQ(::listen(busy, 0), 0);
  std::vector<int> waiting;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, busy_path.c_str(), sizeof(addr.sun_path) - 1);
    full = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EAGAIN;
    waiting.push_back(fd);
  }
  ASSERT_TRUE(full);
  EXPECT_TRUE(serving_at(busy_path));
  for (const int fd : waiting) ::close(fd);
  ::close(busy);
  EXPECT_FALSE(serving_at(busy_path));
  EXPECT_FALSE(serving_at(dir.path() / "nothing.sock"));
}

TEST_F(McpSocketTest, RemovingLeavesAForeignSocketAndAMissingFileAlone) {
  ::corvane::testing::LogCapture log;
  const fs::path path = dir.path() / "mcp" / "default.sock";
  auto bound = bind(path, runtime.executor());
  ASSERT_TRUE(bound);
  const SocketCleanup cleanup = bound->cleanup();
  ASSERT_TRUE(cleanup.identity);

  // Another process publishes its own socket over ours.
  const fs::path theirs = dir.path() / "mcp" / ".theirs";
  const int other = bind_other_socket(theirs);
  ASSERT_EQ(::rename(theirs.c_str(), path.c_str()), 0);
  cleanup.remove();
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  ::close(other);

  // Ours, then deleted by hand: nothing to do.
  auto again = bind(path, runtime.executor());
  ASSERT_TRUE(again);
  fs::remove(path);
  again->cleanup().remove();
  EXPECT_TRUE(log.lines().empty());

  auto third = bind(path, runtime.executor());
  ASSERT_TRUE(third);
  third->cleanup().remove();
  EXPECT_FALSE(fs::exists(path));
}

TEST(McpStdioEndpointTest, ArgumentsNameTheSocketUnlessItIsAtTheDefaultPath) {
  const std::optional<fs::path> helper = fs::path("/opt/corvane/corvane-mcp");
  struct Case {
    std::string name;
    std::optional<fs::path> helper;
    std::optional<fs::path> default_path;
    std::string socket;
    std::optional<std::vector<std::string>> args;
  };
  const std::vector<Case> cases = {
      {"no bridge program", std::nullopt, fs::path("/h/mcp/default.sock"), "/h/mcp/default.sock",
       std::nullopt},
      {"at the default path", helper, fs::path("/h/mcp/default.sock"), "/h/mcp/default.sock",
       std::vector<std::string>{}},
      {"repeated and trailing separators", helper, fs::path("/h//mcp/default.sock/"), "/h/mcp/default.sock",
       std::vector<std::string>{}},
      {"elsewhere", helper, fs::path("/h/mcp/default.sock"), "/d/mcp/default.sock",
       std::vector<std::string>{"--socket", "/d/mcp/default.sock"}},
      {"no default path", helper, std::nullopt, "/h/mcp/default.sock",
       std::vector<std::string>{"--socket", "/h/mcp/default.sock"}},
      {"a bridge path that is not UTF-8", fs::path("/opt/\xff/corvane-mcp"), std::nullopt, "/s",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = state::McpStdioEndpoint::resolve(c.socket, c.helper, c.default_path);
    ASSERT_EQ(config.has_value(), c.args.has_value());
    if (config) {
      EXPECT_EQ(config->command, c.helper->native());
      EXPECT_EQ(config->args, *c.args);
    }
  }
}

TEST(McpStdioEndpointTest, TheDefaultPathFollowsHome) {
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(default_socket_path(),
            fs::path("/home/ann/Library/Application Support/com.halvik.corvane/mcp/default.sock"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_socket_path(), std::nullopt);
  ::unsetenv("HOME");
  EXPECT_EQ(default_socket_path(), std::nullopt);
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

TEST(McpStdioEndpointTest, TheBridgeProgramCountsWhenItIsARegularFileOrALinkToOne) {
  testing::TempDir dir;
  const fs::path exe = dir.path() / "corvane";
  EXPECT_EQ(helper_next_to(exe), std::nullopt);
  fs::create_directory(dir.path() / "corvane-mcp");
  EXPECT_EQ(helper_next_to(exe), std::nullopt);
  fs::remove(dir.path() / "corvane-mcp");
  ::corvane::testing::put_file(dir.path() / "real-mcp", "#!/bin/sh\n");
  fs::create_symlink(dir.path() / "real-mcp", dir.path() / "corvane-mcp");
  EXPECT_EQ(helper_next_to(exe), dir.path() / "corvane-mcp");
  EXPECT_EQ(helper_next_to(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvane::mcp
