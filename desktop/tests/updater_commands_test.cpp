// The updater's commands and the bridge-command install as the page calls them: through the real
// dispatcher over a desktop state holding the updater (its jobs recorded, not run), the recording
// shell for events, exits and dialogs, a feature-flag client naming a feed of ours, and a
// privileged runner that runs the install script without pkexec on a temporary folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "app/updater_wiring.h"
#include "command_state.h"
#include "context/app_context.h"
#include "desktop/desktop_state.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "platform/command_runner.h"
#include "shell/recording_shell.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "telemetry/feature_flags.h"
#include "updater_fakes.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace ff = corvane::feature_flags;
using nlohmann::json;
using updater::fakes::FakeRelease;
using updater::fakes::RecordingRunner;

class PayloadClient final : public ff::FeatureFlagClient {
 public:
  explicit PayloadClient(ff::PayloadMap payloads) : payloads_(std::move(payloads)) {}
  boost::asio::awaitable<std::expected<std::optional<ff::FlagValue>, std::string>> get_flag(
      std::string, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::pair<ff::FlagMap, ff::PayloadMap>, std::string>>
  get_all_flags_and_payloads(std::string) override {
    co_return std::pair<ff::FlagMap, ff::PayloadMap>{{}, payloads_};
  }

 private:
  ff::PayloadMap payloads_;
};

// Runs the argument vector as given, as pkexec would after the prompt.
class PlainRunner final : public updater::PrivilegedRunner {
 public:
  // Expects at least the program in argv[0]. A command that cannot be run and one that exits with
  // an error both become Kind::Failed, the latter with its trimmed error output, which is how the
  // script's refusal text reaches the page.
  std::expected<void, updater::InstallError> run(const std::vector<std::string>& argv) override {
    // Counted before the command runs, so a refused install counts as a run as well.
    ++runs;
    platform::CommandLine line{argv[0], {argv.begin() + 1, argv.end()}, std::chrono::seconds(10)};
    auto ran = platform::make_command_runner()->run_output(line);
    if (!ran)
      return std::unexpected(updater::InstallError{updater::InstallError::Kind::Failed, ran.error().text()});
    if (!ran->success())
      return std::unexpected(
          updater::InstallError{updater::InstallError::Kind::Failed, platform::trimmed_stderr(*ran)});
    return {};
  }
  std::atomic<int> runs{0};
};

// Lays out an application bundle with the bridge beside the program. The fixture names that
// program as the running executable, and the tests expect the command link to point to the bridge
// next to it.
fs::path make_bridge(const fs::path& root) {
  auto bridge = root / "Corvane.app/Contents/MacOS/corvane-mcp";
  corvane::testing::put_file(bridge, "#!/bin/sh\n");
  ::chmod(bridge.c_str(), 0755);
  corvane::testing::put_file(bridge.parent_path() / "corvane", "");
  return bridge;
}

// Wires the real dispatcher, updater and bridge install to recorded or temporary counterparts. The
// constructor gives the desktop state no updater: a test calls give_updater() for that, and the
// test for a missing updater relies on not doing so.
class UpdaterCommands : public commands::testing::CommandState {
 protected:
  UpdaterCommands() {
    build([this](state::AppStateOptions& o) {
      o.feature_flags = std::make_shared<ff::FeatureFlagService>(
          ff::FeatureFlagConfig{"key", "http://127.0.0.1:1"}, "id",
          [this](const ff::FeatureFlagConfig&)
              -> boost::asio::awaitable<std::shared_ptr<ff::FeatureFlagClient>> {
            // The endpoint has to match the URL expected in give_updater(), where the feed
            // function compares them.
            co_return std::make_shared<PayloadClient>(
                ff::PayloadMap{{"update_config", json{{"endpoint", "http://127.0.0.1:1/feed.json"}}}});
          });
    });
    bridge_ = make_bridge(dir_.path() / "Applications");
    where_->executable = bridge_.parent_path() / "corvane";
    // Inside the temporary folder, so no test touches a command installed on the machine.
    where_->global_command = dir_.path() / "bin/corvane-mcp";
    ipc::bind_updater(dispatcher_, BridgeInstall{where_, runner_, &pool_});
    desktop_ = std::make_shared<desktop::DesktopState>(dir_.path());
    states_.set_app_state(state_);
    states_.set_desktop_state(desktop_);
    // Connects this updater object alone. A test that replaces updater_ gets no "update:changed"
    // events from the new one unless it connects it too.
    connect_updater(*updater_, shell_);
  }

  // Hands the state its updater with a check whose feed is `feed`, keyed with `public_key`.
  // The build's own key unless another is named.
  void give_updater(std::optional<std::string> public_key = std::nullopt) {
    updater::CheckContext check = make_update_check(context_, nullptr, pool_);
    // Leaving the argument out keeps the key that make_update_check() filled in, while an empty
    // string replaces it with no key. The optional exists to keep those two apart.
    if (public_key) check.public_key = std::move(*public_key);
    // Stands in for the request over the network and always finds 4.0.0, newer than the 3.13.0 of
    // the context, so the outcome of a check depends on the key.
    check.feed =
        [](const std::string& url) -> std::expected<std::optional<updater::ReleaseDescription>, std::string> {
      EXPECT_EQ(url, "http://127.0.0.1:1/feed.json");
      return updater::ReleaseDescription{"4.0.0", std::nullopt, "notes", "http://127.0.0.1:1/u", "sig"};
    };
    desktop_->set_updater(updater_, std::make_shared<const updater::CheckContext>(std::move(check)));
  }

  ipc::Answer call(std::string name) {
    // Shared between this function and the responder, which may answer from a runtime thread. The
    // future turns that answer back into a plain return value.
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto answer = promise->get_future();
    ipc::Call c{std::move(name), json::object(), "main",
                ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); })};
    EXPECT_TRUE(dispatcher_.invoke_handler(c));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
  }
  // The payloads of "update:changed", as sent.
  std::vector<std::string> update_events() {
    std::vector<std::string> out;
    for (const auto& e : shell_.emitted()) {
      if (e.event != "update:changed") continue;
      EXPECT_EQ(e.target, "main") << "the updater's changes are the main window's alone";
      out.push_back(e.payload);
    }
    return out;
  }
  // Bypasses the check and the feed by offering directly, so date and notes are null in the JSON
  // the tests expect, whereas a release found by a check carries notes.
  void offer(std::string version = "4.0.0") {
    updater_->offer(updater::ReleaseInfo{std::move(version), std::nullopt, std::nullopt, false}, release_);
  }

  context::AppContext context_ = *context::build_app_context("3.13.0", context::FrontendAssets{});
  shell::RecordingShell shell_;
  ipc::ManagedStates states_;
  // Holds on to the states, shell and executor, so it is declared after them and destroyed first.
  ipc::Dispatcher dispatcher_{states_, &shell_, runtime_.executor()};
  std::shared_ptr<platform::FakeBridgeLocation> where_ = std::make_shared<platform::FakeBridgeLocation>();
  std::shared_ptr<PlainRunner> runner_ = std::make_shared<PlainRunner>();
  fs::path bridge_;
  std::shared_ptr<desktop::DesktopState> desktop_;
  std::shared_ptr<RecordingRunner> jobs_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<updater::AppUpdater> updater_ = std::make_shared<updater::AppUpdater>(jobs_);
  std::shared_ptr<FakeRelease> release_ = std::make_shared<FakeRelease>();
};

// The answer's text is JSON, so a command with nothing to return gives the four letters null, and
// an error is a quoted JSON string as built below.
const ipc::Answer kNull{true, "null"};
ipc::Answer failed(std::string_view text) {
  return {false, json(text).dump()};
}

TEST_F(UpdaterCommands, EachCommandAnswersTheUpdatersStateAndItsChangesReachThePages) {
  give_updater();
  EXPECT_EQ(call("get_update_state"),
            (ipc::Answer{true, R"({"revision":0,"release":null,"phase":{"status":"idle"}})"}));
  EXPECT_EQ(call("start_update"), failed("No update is available"));
  EXPECT_EQ(call("restart_to_update"), failed("The update is not ready yet"));
  // Cancelling with nothing running is not an error: it answers the current state, and the empty
  // event list below shows that it published no change.
  EXPECT_EQ(call("cancel_update"), call("get_update_state"));
  EXPECT_EQ(call("retry_update_now"), kNull);
  EXPECT_TRUE(update_events().empty());

  offer();
  ASSERT_EQ(update_events().size(), 1u);
  EXPECT_EQ(update_events()[0],
            R"({"revision":1,"release":{"version":"4.0.0","date":null,"notes":null,"forced":false},)"
            R"("phase":{"status":"available"}})");

  const auto started = call("start_update");
  // The total is null because no size is known before the download has begun, and the recorded job
  // does not begin it.
  EXPECT_EQ(started.json,
            R"({"revision":2,"release":{"version":"4.0.0","date":null,"notes":null,"forced":false},)"
            R"("phase":{"status":"downloading","downloaded":0,"total":null}})");
  ASSERT_EQ(jobs_->spawns().size(), 1u);
  // A second start while downloading starts nothing and publishes nothing.
  EXPECT_EQ(call("start_update"), started);
  EXPECT_EQ(jobs_->spawns().size(), 1u);
  EXPECT_EQ(update_events().size(), 2u);
  EXPECT_EQ(update_events().back(), started.json);

  const auto cancelled = call("cancel_update");
  // The release stays on offer after a cancel, so the user can start again. The job is told to
  // abort once, and the change is published as the third event.
  EXPECT_EQ(json::parse(cancelled.json)["phase"], json({{"status", "available"}}));
  EXPECT_EQ(*jobs_->spawns()[0].aborts, 1);
  EXPECT_EQ(update_events().size(), 3u);
}

TEST_F(UpdaterCommands, ACheckOffersTheFeedsReleaseOnlyWithTheBuildsPublicKey) {
  // With no key the release is found and refused.
  give_updater("");
  EXPECT_EQ(call("check_for_update"), failed("The updater has no public key configured"));
  EXPECT_EQ(json::parse(call("get_update_state").json)["phase"], json({{"status", "idle"}}));
  EXPECT_TRUE(update_events().empty());

  // The build's own key offers it.
  give_updater();
  const auto checked = call("check_for_update");
  ASSERT_TRUE(checked.ok) << checked.json;
  // The same text is expected from the command and from the event, so a page may use whichever
  // arrives first. Nothing is forced because the payload holds an endpoint alone.
  EXPECT_EQ(checked.json,
            R"({"revision":1,"release":{"version":"4.0.0","date":null,"notes":"notes","forced":false},)"
            R"("phase":{"status":"available"}})");
  ASSERT_EQ(update_events().size(), 1u);
  EXPECT_EQ(update_events()[0], checked.json);
}

TEST_F(UpdaterCommands, RestartLeavesAnUnInstalledUpdateToTheExitPathAndRestartsAnInstalledOne) {
  give_updater();
  offer();
  ASSERT_TRUE(call("start_update").ok);
  const auto job = jobs_->spawns().at(0).job_id;
  // Plays the part of the job that has finished: a change is reported under the job's id together
  // with the verified bytes, which are held for the installer step at exit.
  updater_->shared()->change_for(job, updater::VerifiedInstallAtExit{},
                                 updater::fakes::bytes_of("new program"));
  EXPECT_EQ(json::parse(call("get_update_state").json)["phase"],
            json({{"status", "ready"}, {"installed", false}}));

  EXPECT_EQ(call("restart_to_update"), kNull);
  // The program ends with code 0 and asks for no restart, since the new files are not in place yet
  // and the installer has still to run.
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
  EXPECT_FALSE(shell_.restart_requested());
  EXPECT_TRUE(release_->installed().empty());
  // The exit path's installer step.
  desktop_->updater()->run_exit_installer();
  const auto installed = release_->installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(std::string(installed[0].begin(), installed[0].end()), "new program");
  // The first run used up the bytes, so a second one installs nothing and the count stays at one.
  desktop_->updater()->run_exit_installer();
  EXPECT_EQ(release_->installed().size(), 1u);

  // Installed while running (a fresh run's updater): a plain restart, nothing left for exit.
  updater_ = std::make_shared<updater::AppUpdater>(jobs_);
  give_updater();
  offer("5.0.0");
  ASSERT_TRUE(call("start_update").ok);
  // The job list is shared with the earlier updater, so the newest entry has to be taken: the
  // first one belongs to the replaced updater.
  updater_->shared()->change_for(jobs_->spawns().back().job_id, updater::Installed{});
  EXPECT_EQ(call("restart_to_update"), kNull);
  EXPECT_TRUE(shell_.restart_requested());
  desktop_->updater()->run_exit_installer();
  // The release object is shared by both halves of the test, so the count of one is still the
  // install from the first half.
  EXPECT_EQ(release_->installed().size(), 1u);
}

// A shell whose pages cannot be reached.
class UnreachableShell final : public shell::RecordingShell {
 public:
  // A returned text is the failure; an empty optional would mean the event was sent.
  std::optional<std::string> emit(std::string_view, std::string_view) override {
    return "the window is gone";
  }
  std::optional<std::string> emit_to(std::string_view, std::string_view, std::string_view) override {
    return "the window is gone";
  }
};

TEST_F(UpdaterCommands, AFailedEmitIsLoggedAndTheChangeStands) {
  corvane::testing::LogCapture log;
  UnreachableShell gone;
  // A separate updater is used because the fixture's own is already connected to the working
  // shell.
  updater::AppUpdater updater(jobs_);
  connect_updater(updater, gone);
  const auto offered =
      updater.offer(updater::ReleaseInfo{"4.0.0", std::nullopt, std::nullopt, false}, release_);
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Failed to emit update:changed: the window is gone"));
  EXPECT_EQ(offered.revision, 1u);
  // The state is changed whether or not the page hears of it, so a page that missed the event can
  // still ask for the current snapshot.
  EXPECT_EQ(updater.snapshot(), offered);
}

TEST_F(UpdaterCommands, WithoutAnUpdaterEveryCommandSaysSo) {
  for (const char* name : {"get_update_state", "check_for_update", "start_update", "cancel_update",
                           "retry_update_now", "restart_to_update"})
    EXPECT_EQ(call(name), failed("The updater is not running")) << name;
}

TEST_F(UpdaterCommands, InstallMcpCommandLinksTheBridgeAndAnswersTheScriptsRefusal) {
  // An ordinary file stands where the link should go. It must survive untouched, since it may be a
  // program of the user's own.
  corvane::testing::put_file(where_->global_command, "mine");
  const auto refused = call("install_mcp_command");
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Refusing to replace an existing file: "), std::string::npos) << refused.json;
  EXPECT_EQ(corvane::testing::file_text(where_->global_command), "mine");

  fs::remove(where_->global_command);
  EXPECT_EQ(call("install_mcp_command"), kNull);
  EXPECT_EQ(fs::read_symlink(where_->global_command), bridge_);
  // Already linked: answered without running the script again.
  EXPECT_EQ(call("install_mcp_command"), kNull);
  // The refused attempt and the one that made the link are the two runs; the third call added
  // none.
  EXPECT_EQ(runner_->runs, 2);
}

TEST_F(UpdaterCommands, TheSetupOfferAsksThroughTheShellOnceAndShowsTheResult) {
  ShellDialogs dialogs(shell_);
  // Set before the offer, as the dialog is shown and answered while run_posted() works through the
  // queue.
  shell_.answer_dialogs(true);
  offer_bridge_command(BridgeInstall{where_, runner_, &pool_}, data_dir(), desktop::Locale::English, dialogs,
                       runtime_.executor());
  EXPECT_EQ(shell_.run_posted(), 1u);
  const auto texts = offer_texts(desktop::Locale::English);
  ASSERT_EQ(shell_.dialogs().size(), 1u);
  // The buttons say what they do, in the desktop's language.
  EXPECT_EQ(shell_.dialogs()[0],
            "choice: " + texts.prompt + " [" + texts.install + " | " + texts.later + "]");
  EXPECT_EQ(corvane::testing::file_text(data_dir() / "mcp-command-prompted"), "1");
  // The install runs as a task; its result comes back as a message on the main thread.
  ASSERT_TRUE(corvane::testing::eventually([&] { return shell_.run_posted() == 1; }));
  EXPECT_EQ(fs::read_symlink(where_->global_command), bridge_);
  ASSERT_EQ(shell_.dialogs().size(), 2u);
  EXPECT_EQ(shell_.dialogs()[1], "message: " + texts.success);

  // Asked once per data directory, whatever the answer was.
  fs::remove(where_->global_command);
  // With the link removed the command is missing again, so the offer would be due if the marker
  // file in the data directory did not hold it back.
  offer_bridge_command(BridgeInstall{where_, runner_, &pool_}, data_dir(), desktop::Locale::English, dialogs,
                       runtime_.executor());
  EXPECT_EQ(shell_.run_posted(), 0u);
  EXPECT_EQ(shell_.dialogs().size(), 2u);
}

}  // namespace
}  // namespace corvane::app
