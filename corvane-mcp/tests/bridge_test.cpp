// corvane-mcp as an agent starts it: a real process with pipes for its standard streams, and a Unix
// domain socket server of the test's own standing in for the app.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Runs the real corvane-mcp binary and checks what it prints, how it exits and which bytes it
// relays. Bridge spawns the process on three pipes with a controlled environment, while Server
// holds the listening socket and the accepted peer. ArgsTest compares error text, output and
// status for a table of command lines; RelayTest joins a Bridge to a Server and drives both ends.
// The server listens before the bridge starts, except where a late or absent server is the case
// under test. Waits for exit, connection and relayed bytes carry timeouts, so a silent bridge
// fails a test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compared byte for byte, so a change to the program's usage text must be made here too. It has no
// final newline: the help cases add one, and diagnostic() adds its own when the text follows an
// error.
const std::string kHelp =
    "Relays MCP over standard input and output to a running Corvane app, or to a `corvane-cli headless "
    "--mcp` run.\n"
    "\n"
    "Usage: corvane-mcp [--socket <path>]\n"
    "\n"
    "Options:\n"
    "  --socket <path>  Unix domain socket Corvane is listening on.\n"
    "                   Defaults to the one this build of the Corvane app opens.\n"
    "                   A headless run names its own in its ready line (mcpSocket).\n"
    "  -h, --help       Show this message.\n"
    "  -V, --version    Show the version.\n"
    "\n"
    "The endpoint may also come from the CORVANE_MCP_SOCKET environment variable, which the flag overrides.\n"
    "Diagnostics are written to standard error, because standard output carries the MCP stream.";
// Holds the whole line with its newline, so a test can put it in front of the final diagnostic. An
// exact comparison then also proves that the notice was printed once.
const std::string kWaiting = "corvane-mcp: waiting for Corvane to start its MCP server...\n";

std::string diagnostic(const std::string& message) {
  return "corvane-mcp: " + message + "\n";
}

std::string not_running(const std::string& shown_path) {
  return diagnostic("Corvane is not running, or its MCP server is stopped — nothing is listening on " +
                    shown_path +
                    " after 10 seconds. Open Corvane and start the MCP server from Settings, or start "
                    "`corvane-cli headless --mcp`, then reconnect this client.");
}

// A failed assertion leaves only this function, which is why it returns void; the caller carries
// on. The loop is needed because a pipe or socket may take fewer bytes than it was offered.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until `size` bytes or end of stream; empty optional when nothing arrives within the timeout.
std::optional<std::string> read_exactly(int fd, std::size_t size, std::chrono::milliseconds timeout = 10s) {
  std::string got;
  std::vector<char> buffer(100'000);
  const auto deadline = Clock::now() + timeout;
  while (got.size() < size) {
    // Worked out anew on each pass, so the timeout bounds the whole read and not each poll. Bytes
    // already gathered are dropped when it runs out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    // The cap keeps bytes of a following message in the stream for the next call.
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), size - got.size()));
    // End of stream gives a shorter string, not an empty optional, so callers must compare the
    // content or length and not only test for a value.
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the stream ends (a read of 0) within the timeout, with nothing before it.
bool ends_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // poll also wakes for waiting data. In that case one byte is consumed and the answer is false.
  return ::read(fd, &byte, 1) == 0;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place and returns the same buffer, so the pattern must
    // be a writable string that lives until path_ has copied it.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-mcp-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Env {
  std::string name;
  std::string value;
};

// A running bridge, its standard streams on pipes held by the test.
class Bridge {
 public:
  Bridge(const std::vector<std::string>& args, const std::vector<Env>& env,
         const std::filesystem::path& cwd = std::filesystem::current_path()) {
    // Every end is close-on-exec, so the child keeps only the copies that dup2 puts on 0, 1 and 2.
    // If it inherited in[1] as well, close_in() would never give it end of input.
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_text{CORVANE_MCP_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The test's own environment without the two the bridge reads, then the case's.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // Left in, the HOME of whoever runs the tests would give the no_home case a default path,
      // and a set CORVANE_MCP_SOCKET would override the default path cases.
      if (!entry.starts_with("HOME=") && !entry.starts_with("CORVANE_MCP_SOCKET="))
        env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // These pointers refer into argv_text and env_text, so both vectors must be complete by now
    // and stay unchanged until the spawn returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The child changes folder before it executes the binary, and posix_spawn searches no PATH, so
    // a relative binary path would be looked up from cwd.
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With the test's copies of the child's ends closed above, the child's exit ends both output
    // streams, which is what lets err() and drain_out() finish.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Bridge() {
    // Once status_ is set the process has been reaped and its number may belong to another one, so
    // it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_in();
    close_out();
    ::close(err_);
  }

  int in() const { return in_; }
  int out() const { return out_; }
  pid_t pid() const { return pid_; }
  // The exchange leaves -1 behind, so the destructor's second call cannot close a descriptor
  // number that has been reused since.
  void close_in() { ::close(std::exchange(in_, -1)); }
  void close_out() { ::close(std::exchange(out_, -1)); }

  // The exit status, once the process has ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // A process can be reaped only once, so its status is kept and later calls return it at once.
    // waitpid comes before the deadline check, so even a zero timeout looks once.
    while (!status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // Death by a signal becomes 128 plus its number, as in a shell: SIGPIPE (13) would give
        // 141, which cannot be mistaken for the bridge's own failure status of 1.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  // Standard error up to its end; call once the process has ended.
  std::string err() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // Standard output up to its end (read at once, so a large help text cannot block the process).
  std::string drain_out() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // The names of the process's threads.
  std::vector<std::string> thread_names() const {
    std::vector<std::string> names;
    // Linux lists one folder per thread here, and its comm file holds the name followed by a
    // newline, which getline drops.
    for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                                std::to_string(pid_) / "task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    return names;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// The app's side: a listening Unix domain socket.
class Server {
 public:
  explicit Server(std::filesystem::path path) : path_(std::move(path)) {}
  ~Server() {
    // Closing does not remove the socket file; TempDir does that, and the late-start test relies
    // on the leftover.
    if (listener_ >= 0) ::close(listener_);
    if (peer_ >= 0) ::close(peer_);
  }

  void listen() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is held back, so the path always ends in a null.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // bind fails when the path already exists, so a leftover socket file must be removed before
    // listening there again.
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listener_, 4), 0);
  }

  // The bridge's connection, once it arrives within the timeout.
  int accept(std::chrono::milliseconds timeout = 5s) {
    pollfd p{listener_, POLLIN, 0};
    // Polling first keeps accept4 from blocking for good when the bridge never connects; the
    // caller gets -1 instead.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The server still owns this descriptor. Close it through close_peer(), or the destructor
    // closes the number a second time.
    return peer_;
  }
  void close_peer() { ::close(std::exchange(peer_, -1)); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  int peer_ = -1;
};

// Argument handling and socket choice, each case a run of the real program ending before any relay.
struct ArgCase {
  // Also used as the test's name in gtest, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  std::vector<std::string> args;
  std::vector<Env> env;
  std::string err;
  int status;
};

// gtest finds this by its name and argument type; without it a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const ArgCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kEnvPath = "/dev/null/from-env";

// Paths under /dev/null fail at once with "not a directory", which names the path that was chosen.
std::string not_a_directory(const std::string& path) {
  return diagnostic("could not connect to Corvane at " + path + ": Not a directory (os error 20)");
}
std::string unrecognized(const std::string& shown) {
  return diagnostic("unrecognized argument " + shown + ".\n\n" + kHelp);
}
std::string needs_path() {
  return diagnostic("--socket needs a path.\n\n" + kHelp);
}
std::string no_socket() {
  return diagnostic(
      "no socket given, and this build cannot work out where Corvane keeps its own. Copy the stdio "
      "configuration from Corvane's settings, which fills the path in.\n\n" +
      kHelp);
}
// Expects a relative path whose link points to itself. `shown` is the printed form, in which bytes
// that are not UTF-8 have become U+FFFD, while the connect itself must use the raw bytes to meet
// the link.
std::string symlink_loop(const std::string& shown) {
  return diagnostic("could not connect to Corvane at " + shown +
                    ": Too many levels of symbolic links (os error 40)");
}

std::vector<ArgCase> arg_cases() {
  const std::string help_out = kHelp + "\n";
  // Built in place: g++ 12 at -O3 takes "/" + std::string(...) for an overlapping copy (-Wrestrict).
  std::string long_path(108, 'a');
  // At 108 bytes this is one over the limit. The path_of_107_bytes case sits exactly on it (10
  // bytes of "/dev/null/" and 97 letters), so it passes the length check and fails only in the
  // connect.
  long_path.front() = '/';
  // Arguments are read from left to right: -V ends the reading before --bogus is seen, --bogus
  // fails before --help is reached, and the last --socket wins. For invalid UTF-8, \xff\xc3 shows
  // two replacement characters, but the cut-off sequence \xe2\x82 shows one.
  return {
      {"help", {"--help"}, {}, help_out, 0},
      {"short_help", {"-h"}, {}, help_out, 0},
      {"version", {"--version"}, {}, "corvane-mcp 3.13.0\n", 0},
      {"short_version", {"-V"}, {}, "corvane-mcp 3.13.0\n", 0},
      {"version_ends_the_reading", {"-V", "--bogus"}, {}, "corvane-mcp 3.13.0\n", 0},
      {"help_after_a_socket", {"--socket", "/dev/null/x", "--help"}, {}, help_out, 0},
      {"unrecognized_before_help", {"--bogus", "--help"}, {}, unrecognized("--bogus"), 1},
      {"single_dash_long_option", {"-socket", "/dev/null/x"}, {}, unrecognized("-socket"), 1},
      {"other_case", {"--Socket=/dev/null/x"}, {}, unrecognized("--Socket=/dev/null/x"), 1},
      {"short_options_together", {"-hV"}, {}, unrecognized("-hV"), 1},
      {"no_abbreviation", {"--sock", "/dev/null/x"}, {}, unrecognized("--sock"), 1},
      {"not_utf8_argument", {"--x\xff\xc3"}, {}, unrecognized("--x\uFFFD\uFFFD"), 1},
      {"joined_not_utf8", {"--socket=\xe2\x82"}, {}, unrecognized("--socket=\uFFFD"), 1},
      {"socket_last", {"--socket"}, {}, needs_path(), 1},
      {"joined_empty", {"--socket="}, {}, needs_path(), 1},
      {"socket_twice",
       {"--socket", "/dev/null/first", "--socket", "/dev/null/second"},
       {},
       not_a_directory("/dev/null/second"),
       1},
      {"joined_then_separate",
       {"--socket=/dev/null/first", "--socket", "/dev/null/second"},
       {},
       not_a_directory("/dev/null/second"),
       1},
      {"joined_keeps_later_equals", {"--socket=/dev/null/a=b"}, {}, not_a_directory("/dev/null/a=b"), 1},
      {"socket_takes_dash_h", {"--socket", "-h"}, {}, symlink_loop("-h"), 1},
      {"socket_takes_socket", {"--socket", "--socket"}, {}, symlink_loop("--socket"), 1},
      {"not_utf8_path_used_raw", {"--socket", "loop-\xff\xfe"}, {}, symlink_loop("loop-\uFFFD\uFFFD"), 1},
      {"env_path", {}, {{"CORVANE_MCP_SOCKET", kEnvPath}}, not_a_directory(kEnvPath), 1},
      {"flag_over_env",
       {"--socket=/dev/null/flag"},
       {{"CORVANE_MCP_SOCKET", kEnvPath}},
       not_a_directory("/dev/null/flag"),
       1},
      {"empty_env_gives_default",
       {},
       {{"CORVANE_MCP_SOCKET", ""}, {"HOME", "/dev/null"}},
       not_a_directory("/dev/null/Library/Application Support/com.halvik.corvane/mcp/default.sock"),
       1},
      {"home_with_trailing_slash",
       {},
       {{"HOME", "/dev/null/"}},
       not_a_directory("/dev/null/Library/Application Support/com.halvik.corvane/mcp/default.sock"),
       1},
      {"no_home", {}, {}, no_socket(), 1},
      {"empty_home_and_env", {}, {{"HOME", ""}, {"CORVANE_MCP_SOCKET", ""}}, no_socket(), 1},
      {"path_of_107_bytes",
       {"--socket", "/dev/null/" + std::string(97, 'a')},
       {},
       not_a_directory("/dev/null/" + std::string(97, 'a')),
       1},
      {"path_too_long",
       {"--socket", long_path},
       {},
       diagnostic("could not connect to Corvane at " + long_path +
                  ": the path is 108 bytes long, and a Unix domain socket address holds at most 107"),
       1},
  };
}

class ArgsTest : public testing::TestWithParam<ArgCase> {};

TEST_P(ArgsTest, ExactDiagnosticAndStatus) {
  const ArgCase& c = GetParam();
  // A folder whose symbolic-link loops fail a connect at once, naming the bytes that were used.
  TempDir dir;
  for (const char* name : {"-h", "--socket", "loop-\xff\xfe"}) {
    std::filesystem::create_symlink(name, dir.path() / name);
  }
  // Running inside the folder makes a value such as -h a relative socket path that meets its
  // looping link.
  Bridge bridge(c.args, c.env, dir.path());
  const auto status = bridge.wait(5s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(bridge.err(), c.err);
  // Even help and version text must stay off standard output, which is kept for the MCP stream.
  EXPECT_EQ(bridge.drain_out(), "");
  EXPECT_EQ(*status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgsTest, testing::ValuesIn(arg_cases()),
                         [](const auto& info) { return info.param.name; });

// A relay between a bridge and the test's server.
class RelayTest : public testing::Test {
 protected:
  void start() {
    // Listening comes before the spawn so the first connect succeeds. Otherwise the waiting notice
    // would appear and break the tests that expect empty standard error.
    server_.listen();
    bridge_.emplace(std::vector<std::string>{"--socket", server_.path().string()}, std::vector<Env>{});
    peer_ = server_.accept();
    ASSERT_GE(peer_, 0) << "the bridge did not connect";
  }

  // The order matters: server_ takes its path from dir_, and destruction runs backwards, ending
  // the bridge first, then closing the sockets, then removing the folder.
  TempDir dir_;
  Server server_{dir_.path() / "mcp.sock"};
  std::optional<Bridge> bridge_;
  // A copy of the descriptor server_ owns; it is stale after close_peer().
  int peer_ = -1;
};

std::string random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Writes in pieces of uneven sizes, around and across the bridge's 65,536-byte chunk.
void write_in_pieces(int fd, std::string_view bytes) {
  // Three sizes lie one below, at and one above the chunk. The list repeats about 26 times over 10
  // MiB (400,715 bytes a round), so the boundaries keep shifting against the bridge's reads.
  static constexpr std::size_t kPieces[] = {1, 3, 65'535, 65'536, 65'537, 7, 200'000, 4'096};
  for (std::size_t i = 0; !bytes.empty(); ++i) {
    const std::size_t n = std::min(kPieces[i % std::size(kPieces)], bytes.size());
    write_all(fd, bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

TEST_F(RelayTest, BytesPassBothWaysUnchanged) {
  start();
  // A 10 MiB frame of every byte value each way at once, then two frames in a single write.
  const std::string to_app = random_bytes(10 * 1024 * 1024 - 1, 1) + "\n";
  const std::string to_agent = random_bytes(10 * 1024 * 1024 - 1, 2) + "\n";
  // All four transfers must overlap: 10 MiB is more than the pipes and socket buffers hold, so a
  // writer blocks until the far end reads, and running them in turn would hang.
  auto agent_writes = std::async(std::launch::async, [&] { write_in_pieces(bridge_->in(), to_app); });
  auto app_writes = std::async(std::launch::async, [&] { write_in_pieces(peer_, to_agent); });
  auto app_reads = std::async(std::launch::async, [&] { return read_exactly(peer_, to_app.size(), 30s); });
  const auto agent_got = read_exactly(bridge_->out(), to_agent.size(), 30s);
  agent_writes.get();
  app_writes.get();
  const auto app_got = app_reads.get();
  ASSERT_TRUE(app_got && agent_got);
  // Compared inside EXPECT_TRUE so that a mismatch reports a size and does not print megabytes of
  // random bytes.
  EXPECT_TRUE(*app_got == to_app) << "the app received " << app_got->size() << " bytes that differ";
  EXPECT_TRUE(*agent_got == to_agent) << "the agent received " << agent_got->size() << " bytes that differ";

  const std::string two_requests = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                   "\n"
                                   R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                   "\n";
  // The second reply stops in the middle of an object, which shows that the bridge passes bytes on
  // without waiting for a newline or complete JSON.
  const std::string two_replies =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,";
  write_all(bridge_->in(), two_requests);
  EXPECT_EQ(read_exactly(peer_, two_requests.size()), two_requests);
  write_all(peer_, two_replies);
  EXPECT_EQ(read_exactly(bridge_->out(), two_replies.size()), two_replies);

  // The input direction runs on its own named thread (Linux keeps 15 bytes of the name).
  EXPECT_NE(std::ranges::count(bridge_->thread_names(), "corvane-mcp-std"), 0);
}

TEST_F(RelayTest, EndOfInputReachesTheAppThenTheBridgeExitsAfterItsWait) {
  start();
  bridge_->close_in();
  const auto closed = Clock::now();
  // The bridge shuts down only its sending half at this point, so the peer reads end of stream yet
  // can still write.
  EXPECT_TRUE(ends_within(peer_, 5s)) << "the app never saw end of input";
  // The app may still answer during the wait, and the answer reaches the agent.
  write_all(peer_, "late reply\n");
  EXPECT_EQ(read_exactly(bridge_->out(), 11), "late reply\n");
  const auto status = bridge_->wait(9s);
  ASSERT_TRUE(status) << "no exit after end of input";
  EXPECT_EQ(*status, 0);
  // The peer stays open, so only the bridge's own shutdown of its receiving half can end the
  // relay. This lower bound and the 9 s limit above bracket its wait.
  EXPECT_GE(Clock::now() - closed, 4500ms) << "the bridge did not wait for the app's answers";
  EXPECT_EQ(bridge_->err(), "");
}

TEST_F(RelayTest, TheAppClosingFirstEndsTheBridgeAtOnce) {
  start();
  write_all(peer_, "bye\n");
  server_.close_peer();
  // Standard input is still open, so the bridge's input thread is blocked in a read; a prompt exit
  // shows that the process does not wait for it.
  const auto status = bridge_->wait(2s);
  ASSERT_TRUE(status) << "still running after the app closed";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(bridge_->drain_out(), "bye\n");
  EXPECT_EQ(bridge_->err(), "");
}

TEST_F(RelayTest, AnAgentThatStopsReadingGetsTheBrokenPipe) {
  start();
  // The bridge notices the closed pipe only when it next writes, hence the answer sent afterwards.
  // Status 1 with a message shows that SIGPIPE did not kill it.
  bridge_->close_out();
  write_all(peer_, "an answer nobody reads\n");
  const auto status = bridge_->wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(bridge_->err(), diagnostic("connection to Corvane failed: Broken pipe (os error 32)"));
}

// The app is not running: the notice once, then the real 10 s deadline (it has no knob).
TEST_F(RelayTest, NoSocketFileWaitsTenSecondsThenSaysNotRunning) {
  const auto path = dir_.path() / "absent.sock";
  // Taken before the spawn, so process start-up can only lengthen the measured time and the 10 s
  // lower bound holds.
  const auto started = Clock::now();
  Bridge bridge({"--socket", path.string()}, {});
  const auto status = bridge.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_GE(Clock::now() - started, 10s);
  EXPECT_EQ(bridge.err(), kWaiting + not_running(path.string()));
  EXPECT_EQ(bridge.drain_out(), "");
}

// A socket file with nobody accepting is waited on too, and a server that comes up within the
// deadline is reached silently after the one notice.
TEST_F(RelayTest, AServerThatStartsLateIsReachedAfterTheNotice) {
  {
    Server stale(server_.path());
    stale.listen();
  }  // closed: the file stays and refuses connections
  Bridge bridge({"--socket", server_.path().string()}, {});
  // Gives the bridge time to be refused and print its notice; had the new server come up first,
  // standard error would be empty.
  std::this_thread::sleep_for(1s);
  std::filesystem::remove(server_.path());
  server_.listen();
  const int peer = server_.accept(5s);
  ASSERT_GE(peer, 0) << "the bridge did not connect";
  write_all(peer, "hello\n");
  EXPECT_EQ(read_exactly(bridge.out(), 6), "hello\n");
  server_.close_peer();
  const auto status = bridge.wait(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(bridge.err(), kWaiting);
}

}  // namespace
