// Running external commands: arguments without a shell, empty input, kept outputs and status, no
// inherited descriptors, time limits, bounded output, and grandchildren that hold the pipes.
#include "platform/command_runner.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/files.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

CommandLine line(std::string program, std::vector<std::string> args, std::chrono::milliseconds limit = 10s) {
  return CommandLine{std::move(program), std::move(args), limit};
}

// No child of an earlier run is left unreaped.
void expect_no_child_left() {
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(CommandRunnerTest, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  const auto runner = make_command_runner();
  const auto got = runner->run_output(line("printf", {"[%s]\\n", "a b", "$HOME;x", "*", ""}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->stdout_bytes, "[a b]\n[$HOME;x]\n[*]\n[]\n");
  EXPECT_TRUE(got->success());
  expect_no_child_left();
}

TEST(CommandRunnerTest, StandardInputIsEmptyAndBothOutputsAndTheStatusAreKept) {
  const auto runner = make_command_runner();
  const auto got =
      runner->run_output(line("/bin/sh", {"-c", "n=$(wc -c); echo \"in=$n\"; echo oops >&2; exit 3"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->stdout_bytes, "in=0\n");
  EXPECT_EQ(got->stderr_bytes, "oops\n");
  EXPECT_EQ(got->status, (ExitStatus{false, 3}));
  EXPECT_FALSE(got->success());
  EXPECT_EQ(got->status.text(), "exit status 3");
}

TEST(CommandRunnerTest, TheChildInheritsNoDescriptorBeyondItsOutputs) {
  // Descriptors the process opened without close-on-exec, as sockets are.
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(socket, 3);
  const auto runner = make_command_runner();
  const auto got = runner->run_output(line("/bin/sh", {"-c", "ls /proc/$$/fd"}));
  ::close(file);
  ::close(socket);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->stdout_bytes, "0\n1\n2\n");
}

TEST(CommandRunnerTest, AnEndBySignalIsNotASuccess) {
  const auto runner = make_command_runner();
  const auto got = runner->run_output(line("/bin/sh", {"-c", "kill -TERM $$"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, (ExitStatus{true, SIGTERM}));
  EXPECT_FALSE(got->success());
  EXPECT_EQ(got->status.text(), "signal 15");
}

TEST(CommandRunnerTest, AMissingProgramCannotStart) {
  const auto runner = make_command_runner();
  for (const std::string program : {"corvane-no-such-tool", "/nonexistent/corvane-tool"}) {
    const auto got = runner->run_output(line(program, {}));
    ASSERT_FALSE(got) << program;
    EXPECT_EQ(got.error().kind, CommandError::Kind::CannotStart);
    EXPECT_EQ(got.error().os_error, ENOENT);
    EXPECT_EQ(got.error().text(), "Failed to execute '" + program + "': No such file or directory");
  }
}

TEST(CommandRunnerTest, AChildPastItsLimitIsKilledAndReaped) {
  testing::ScratchDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto runner = make_command_runner();
  const auto got = runner->run_output(
      line("/bin/sh", {"-c", "echo $$ > \"$1\"; exec sleep 30", "sh", pid_file.string()}, 300ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CommandError::Kind::TimedOut);
  EXPECT_EQ(got.error().text(), "'/bin/sh' did not finish within 300 ms and was stopped");
  const pid_t pid = std::stoi(testing::file_text(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  expect_no_child_left();
}

TEST(CommandRunnerTest, OutputBeyondTheBoundIsReadAndDropped) {
  const auto runner = make_command_runner();
  const auto got =
      runner->run_output(line("/bin/sh", {"-c", "head -c 3000000 /dev/zero; head -c 10 /dev/zero >&2"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->success());
  EXPECT_EQ(got->stdout_bytes.size(), CommandRunner::kOutputLimitBytes);
  EXPECT_TRUE(got->stdout_truncated);
  EXPECT_EQ(got->stderr_bytes.size(), 10u);
  EXPECT_FALSE(got->stderr_truncated);
}

// A daemon the tool leaves behind keeps the pipes open; the run ends with the tool, not with it.
TEST(CommandRunnerTest, TheRunEndsWhenTheChildEndsEvenIfAGrandchildHoldsThePipes) {
  const auto runner = make_command_runner();
  const auto got = runner->run_output(line("/bin/sh", {"-c", "sleep 5 & echo started"}, 2s));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->stdout_bytes, "started\n");
  EXPECT_TRUE(got->success());
}

TEST(RecordingCommandRunnerTest, RecordsLinesAndAnswersByTheFirstMatchingPrefix) {
  RecordingCommandRunner runner;
  runner.on({"certutil", "-L"}, RecordingCommandRunner::exits(0, "listed"));
  runner.on({"certutil"}, RecordingCommandRunner::exits(255, "", "bad database"));
  runner.on({"xcrun"}, RecordingCommandRunner::hangs());
  runner.on({"security"}, RecordingCommandRunner::killed_by(SIGKILL));

  const auto listed = runner.run_output(line("certutil", {"-L", "-d", "sql:/x"}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->stdout_bytes, "listed");
  const auto added = runner.run_output(line("certutil", {"-A"}));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, (ExitStatus{false, 255}));
  EXPECT_EQ(added->stderr_bytes, "bad database");
  const auto hung = runner.run_output(line("xcrun", {"simctl"}, 30s));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "'xcrun' did not finish within 30 seconds and was stopped");
  const auto killed = runner.run_output(line("security", {}));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success());
  const auto missing = runner.run_output(line("route", {"-n"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to execute 'route': No such file or directory");

  const auto lines = runner.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], line("certutil", {"-L", "-d", "sql:/x"}));
  EXPECT_EQ(lines[2], line("xcrun", {"simctl"}, 30s));
}

}  // namespace
}  // namespace corvane::platform
