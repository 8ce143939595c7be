// The bridge-command installer: its root script run with plain sh on a temporary folder in place of
// /usr/local/bin, the install through a privileged runner that runs the same argument vector without
// pkexec, and the offer made once per data directory.
#include "mcp_command/install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/blocking_pool.h"
#include "platform/command_runner.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "updater/installer.h"

namespace corvane::mcp_command_install {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScratchDir;

fs::path make_bridge(const fs::path& root) {
  auto bridge = root / "Corvane.app/Contents/MacOS/corvane-mcp";
  corvane::testing::put_file(bridge, "#!/bin/sh\n");
  ::chmod(bridge.c_str(), 0755);
  // The program beside the bridge is what marks a copy as one of ours: the case below that lacks
  // it is refused.
  corvane::testing::put_file(bridge.parent_path() / "corvane", "");
  return bridge;
}

// An installed copy as it lies here: the program and the bridge in one folder.
fs::path make_plain_bridge(const fs::path& folder) {
  auto bridge = folder / "corvane-mcp";
  corvane::testing::put_file(bridge, "#!/bin/sh\n");
  ::chmod(bridge.c_str(), 0755);
  corvane::testing::put_file(folder / "corvane", "");
  return bridge;
}

platform::CommandResult run_script(const fs::path& bridge, const fs::path& folder) {
  // With sh -c the first word after the script becomes $0, so "sh" fills that place and the bridge
  // and the folder arrive as $1 and $2. Dropping it would shift both arguments by one.
  return platform::make_command_runner()->run_output(platform::CommandLine{
      "/bin/sh", {"-c", kInstallScript, "sh", bridge.string(), folder.string()}, std::chrono::seconds(10)});
}

TEST(BridgeInstallScript, LinksReplacesAnotherCopyAndRefusesTheRest) {
  // Each case prepares what lies at the link's path, then states the exit code, the start of the
  // message on stderr, and whether the link points at the new bridge afterwards.
  struct Case {
    const char* name;
    std::function<void(const fs::path& link, const fs::path& root)> before;
    int exit;
    std::string stderr_part;
    bool linked_after;
  } cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}, 0, "", true},
      {"another copy's link",
       [](const fs::path& link, const fs::path& root) {
         fs::create_directories(link.parent_path());
         // The old link leads to a complete bundle elsewhere, so it is recognised as another copy
         // and replaced.
         fs::create_symlink(make_bridge(root / "Old"), link);
       },
       0, "", true},
      {"a link to a copy installed as a folder",
       [](const fs::path& link, const fs::path& root) {
         fs::create_directories(link.parent_path());
         fs::create_symlink(make_plain_bridge(root / "opt/old"), link);
       },
       0, "", true},
      {"a link to a bridge with no program beside it",
       [](const fs::path& link, const fs::path& root) {
         // The file name alone is not enough: this target is called corvane-mcp too, but has no
         // program next to it.
         corvane::testing::put_file(root / "stray/corvane-mcp", "");
         fs::create_directories(link.parent_path());
         fs::create_symlink(root / "stray/corvane-mcp", link);
       },
       1, "Refusing to replace an unrelated command: ", false},
      {"an unrelated link",
       [](const fs::path& link, const fs::path&) {
         fs::create_directories(link.parent_path());
         fs::create_symlink("/usr/bin/true", link);
       },
       1, "Refusing to replace an unrelated command: ", false},
      {"a regular file",
       [](const fs::path& link, const fs::path&) { corvane::testing::put_file(link, "mine"); }, 1,
       "Refusing to replace an existing file: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a link made by one is not found by the next.
    ScratchDir dir;
    auto bridge = make_bridge(dir / "Applications");
    auto link = dir / "bin/corvane-mcp";
    c.before(link, dir.path());
    std::error_code ec;
    // The error_code form gives an empty path, without throwing, when nothing or a regular file is
    // there. An empty before therefore means there was no link to preserve.
    auto before = fs::read_symlink(link, ec);
    auto ran = run_script(bridge, dir / "bin");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.code, c.exit) << ran->stderr_bytes;
    if (!c.stderr_part.empty()) {
      // The message has to name the link that was refused, not just the reason, so the path is
      // joined to the expected text.
      EXPECT_NE(ran->stderr_bytes.find(c.stderr_part + link.string()), std::string::npos)
          << ran->stderr_bytes;
    }
    // For the regular file read_symlink gives an empty path again, which differs from the bridge
    // and so counts as not linked.
    EXPECT_EQ(fs::read_symlink(link, ec) == bridge, c.linked_after);
    // A refused link has to keep its old target. The regular file has no target to compare, so it
    // skips this check.
    if (!c.linked_after && !before.empty()) {
      EXPECT_EQ(fs::read_symlink(link, ec), before);
    }
  }
  ScratchDir dir;
  corvane::testing::put_file(dir / "corvane-mcp", "");
  // This bridge has no program beside it, so the script refuses it as a source, and does so before
  // creating the destination folder.
  auto outside = run_script(dir / "corvane-mcp", dir / "bin");
  EXPECT_EQ(outside->stderr_bytes, "Install Corvane.app before registering its MCP command.\n");
  EXPECT_FALSE(fs::exists(dir / "bin"));
  // A copy installed as a folder registers as a bundle does.
  const auto plain = make_plain_bridge(dir / "opt/corvane");
  auto linked = run_script(plain, dir / "bin");
  // The error's text is read when the run itself failed to give a result; a script that ran and
  // failed shows its stderr instead.
  ASSERT_TRUE(linked && linked->success()) << (linked ? linked->stderr_bytes : linked.error().text());
  EXPECT_EQ(fs::read_symlink(dir / "bin/corvane-mcp"), plain);
}

TEST(BridgeInstallScript, AQuotedBridgePathReachesTheScriptUnchanged) {
  ScratchDir dir;
  // The folder name holds a quote, spaces, a semicolon and a command substitution. All of them
  // have to pass through the outer shell as plain text, and a link target equal to the bridge
  // shows that they did.
  auto bridge = make_bridge(dir / "it's here; $(touch pwned)");
  // Here the whole command is one string that a shell parses again, unlike run_script, which
  // passes the paths as separate arguments and needs no quoting.
  auto line = shell_command_line(bridge.string(), (dir / "bin").string());
  auto ran = platform::make_command_runner()->run_output(
      platform::CommandLine{"/bin/sh", {"-c", line}, std::chrono::seconds(10)});
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->stderr_bytes : ran.error().text());
  EXPECT_EQ(fs::read_symlink(dir / "bin/corvane-mcp"), bridge);
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  // A single-quoted string cannot hold a quote, so it is closed, an escaped quote is added, and it
  // is opened again: 'a' then \' then 'b'.
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
}

// Runs the argument vector as given, as pkexec would after the prompt; or answers as a cancelled one.
class PlainRunner final : public updater::PrivilegedRunner {
 public:
  bool cancel = false;
  int runs = 0;
  std::expected<void, updater::InstallError> run(const std::vector<std::string>& argv) override {
    // Counted before the cancel check, so a cancelled prompt is a run as well.
    ++runs;
    if (cancel)
      return std::unexpected(updater::InstallError{updater::InstallError::Kind::AuthenticationCancelled,
                                                   "Authentication failed or was cancelled"});
    // The first element is the program and the rest its arguments, so argv must not be empty.
    platform::CommandLine line{argv[0], {argv.begin() + 1, argv.end()}, std::chrono::seconds(10)};
    auto ran = platform::make_command_runner()->run_output(line);
    if (!ran)
      return std::unexpected(updater::InstallError{updater::InstallError::Kind::Failed, ran.error().text()});
    // A script that ran but exited non-zero becomes a failure whose text is its own stderr,
    // trimmed. That is how the refusal message reaches the caller without its newline.
    if (!ran->success())
      return std::unexpected(
          updater::InstallError{updater::InstallError::Kind::Failed, platform::trimmed_stderr(*ran)});
    return {};
  }
};

// The fixture plays an installed copy: where says which program is running and where the global
// command belongs, and both lie under the scratch folder. The bin folder is not created here,
// since the script makes it.
struct BridgeInstall : ::testing::Test {
  ScratchDir dir;
  platform::FakeBridgeLocation where;
  PlainRunner runner;
  base::ThreadBlockingPool pool{1};
  corvane::testing::Runtime runtime{1};
  fs::path bridge;
  void SetUp() override {
    bridge = make_bridge(dir / "Applications");
    where.executable = bridge.parent_path() / "corvane";
    where.global_command = dir / "bin/corvane-mcp";
  }
  std::expected<void, std::string> install_now() { return runtime.run(install(where, runner, pool)); }
};

TEST_F(BridgeInstall, InstallsOnceAndRefusesWithTheTextForItsReason) {
  ASSERT_TRUE(install_now());
  EXPECT_EQ(fs::read_symlink(where.global_command), bridge);
  // Already linked: nothing runs.
  ASSERT_TRUE(install_now());
  EXPECT_EQ(runner.runs, 1);

  // Removes the link itself, not the bridge it points to, so the installer now meets a regular
  // file at that path.
  fs::remove(where.global_command);
  corvane::testing::put_file(where.global_command, "mine");
  auto refused = install_now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing to replace an existing file: " + where.global_command.string());
  EXPECT_EQ(corvane::testing::file_text(where.global_command), "mine");

  // Stays set for the rest of the test. The two refusals further down would give this same
  // cancelled text if they reached the runner.
  runner.cancel = true;
  fs::remove(where.global_command);
  EXPECT_EQ(install_now(), std::unexpected(std::string("Authentication failed or was cancelled")));

  where.development = true;
  EXPECT_EQ(install_now(),
            std::unexpected(std::string("Development builds do not register a global command")));
  where.development = false;
  // A translocated copy (as one started from a disk image) is not registered.
  where.executable = make_bridge(dir / "AppTranslocation/x").parent_path() / "corvane";
  EXPECT_EQ(install_now(),
            std::unexpected(std::string("Move Corvane.app to Applications and launch it there first")));
  // The three runs are the first install, the refused file and the cancelled prompt. The repeated
  // install, the development build and the translocated copy were settled before the runner was
  // called.
  EXPECT_EQ(runner.runs, 3);
}

// Keeps the callback instead of answering, so a test decides when the user answers and with which
// label. A second question replaces the pending callback of the first.
class RecordingDialogs final : public Dialogs {
 public:
  std::vector<std::string> asked, shown;
  std::function<void(DialogAnswer)> pending;
  void ask(std::string, std::string message, std::string, std::string,
           std::function<void(DialogAnswer)> answered) override {
    asked.push_back(message);
    pending = std::move(answered);
  }
  void show(std::string, std::string message) override { shown.push_back(message); }
};

TEST_F(BridgeInstall, TheOfferIsMadeOncePerDataDirectory) {
  OfferTexts texts{"Install the command?", "Install", "Later", "Installed.", "Failed."};
  RecordingDialogs dialogs;
  int installs = 0;
  // Installs in place and calls done before returning, so the result has already been shown when
  // the test looks at dialogs.shown.
  auto starter = [&](std::function<void(std::expected<void, std::string>)> done) {
    ++installs;
    done(install_now());
  };
  auto data = dir / "data";
  fs::create_directories(data);
  offer_once(where, data, texts, dialogs, starter);
  // Has to stop the test on failure: without a question pending is empty, and calling it would
  // throw.
  ASSERT_EQ(dialogs.asked.size(), 1u);
  dialogs.pending(DialogAnswer{DialogAnswer::Kind::Label, "Later"});
  // Declining leaves the marker too, so "Later" uses up the offer for this data directory. The
  // next call asks nothing although the command is still not installed.
  EXPECT_EQ(corvane::testing::file_text(data / "mcp-command-prompted"), "1");
  EXPECT_EQ(installs, 0);
  offer_once(where, data, texts, dialogs, starter);
  EXPECT_EQ(dialogs.asked.size(), 1u);

  // A fresh data directory asks again; accepting installs and says so.
  auto other = dir / "other";
  fs::create_directories(other);
  offer_once(where, other, texts, dialogs, starter);
  ASSERT_EQ(dialogs.asked.size(), 2u);
  dialogs.pending(DialogAnswer{DialogAnswer::Kind::Label, "Install"});
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(dialogs.shown, (std::vector<std::string>{"Installed."}));
  // With the link in place nothing is offered, even without a marker.
  auto third = dir / "third";
  fs::create_directories(third);
  offer_once(where, third, texts, dialogs, starter);
  EXPECT_EQ(dialogs.asked.size(), 2u);
  // No marker is written when the link already exists, so this data directory has not used up its
  // one offer.
  EXPECT_FALSE(fs::exists(third / "mcp-command-prompted"));
}

}  // namespace
}  // namespace corvane::mcp_command_install
