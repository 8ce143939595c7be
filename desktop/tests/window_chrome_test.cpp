// Window chrome and titles through the recording shell: the backdrop and title-bar commands as the
// page calls them, themes reaching the windows on the main thread, and a language change
// re-titling the windows the program knows.
#include "app/macos_window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "app/window_refresh.h"
#include "commands/appearance.h"
#include "desktop/desktop_state.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "shell/recording_shell.h"
#include "storage/persistence/log.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::macos_window {
namespace {

using desktop::ThemeMode;
using nlohmann::json;

// Short forms double each digit, so #09F reads as 0x00, 0x99, 0xff, and a form without alpha gets
// 255. Whitespace around the text is dropped, but a blank after the # is refused.
TEST(BackdropColor, ReadsTheFourHexFormsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<BackdropColor> color;
  };
  const Case cases[] = {
      {"#abc", BackdropColor{0xaa, 0xbb, 0xcc, 255}},
      {" \t#AABBCC\n", BackdropColor{0xaa, 0xbb, 0xcc, 255}},
      {"#aabbccdd", BackdropColor{0xaa, 0xbb, 0xcc, 0xdd}},
      {"#abcd", BackdropColor{0xaa, 0xbb, 0xcc, 0xdd}},
      {"#09F", BackdropColor{0x00, 0x99, 0xff, 255}},
      {"abc", std::nullopt},
      {"#ab", std::nullopt},
      {"#abcde", std::nullopt},
      {"#gggggg", std::nullopt},
      {"#aabbccd", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"# abc", std::nullopt},
      {"#+1a2b3", std::nullopt},  // a sign is not a digit
      {"##abcd", std::nullopt},
  };
  // The offending text is streamed in quotes so that a failing row shows its blanks.
  for (const Case& c : cases) EXPECT_EQ(parse_backdrop_color(c.text), c.color) << '"' << c.text << '"';
}

// Both ends belong to the range. 27.9 is refused although it would round to 28, so the check must
// look at the height as given and not at a rounded one.
TEST(TitleBarHeight, AcceptsTwentyEightToOneHundredTwentyEightFinite) {
  for (double ok : {28.0, 52.0, 128.0}) EXPECT_TRUE(check_title_bar_height(ok)) << ok;
  // Gives the refusal text, or an empty string when the height was accepted, so the checks on NaN
  // and infinity can simply ask for a non-empty result.
  const auto refused = [](double h) {
    auto checked = check_title_bar_height(h);
    EXPECT_FALSE(checked) << h;
    return checked ? std::string() : checked.error();
  };
  EXPECT_EQ(refused(200), "Invalid title bar height: 200; expected 28..=128");
  EXPECT_EQ(refused(27.5), "Invalid title bar height: 27.5; expected 28..=128");
  EXPECT_EQ(refused(27.9), "Invalid title bar height: 27.9; expected 28..=128");
  EXPECT_EQ(refused(128.5), "Invalid title bar height: 128.5; expected 28..=128");
  EXPECT_EQ(refused(-40), "Invalid title bar height: -40; expected 28..=128");
  // NaN compares false with both bounds, so a test written only as below 28 or above 128 would let
  // it through. The wording of the message is left open here.
  EXPECT_FALSE(refused(std::numeric_limits<double>::quiet_NaN()).empty());
  EXPECT_FALSE(refused(std::numeric_limits<double>::infinity()).empty());
}

// Collects the answers of calls; async ones arrive from the runtime.
class Answers {
 public:
  // The callback may run on a runtime thread while the test waits, so answers_ is touched only
  // under the mutex.
  ipc::Responder responder() {
    return ipc::Responder([this](ipc::Answer a) {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
      cv_.notify_all();
    });
  }
  // The predicate is looked at before sleeping, so an answer that came before the wait is not
  // missed. After 20 seconds without one a default-built answer comes back, which keeps a lost
  // reply from hanging the run.
  ipc::Answer wait_one() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !answers_.empty(); });
    return answers_.empty() ? ipc::Answer{} : answers_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ipc::Answer> answers_;
};

// Drives the real bindings through the dispatcher against a shell that records what it is told.
// The test's thread plays the main thread: work posted to it stays queued until run_posted is
// called.
class ChromeCommands : public ::testing::Test {
 protected:
  ChromeCommands() {
    ipc::bind_all(dispatcher_);
    // Brings the shell's window events to the code under test, which is how closing a window
    // clears the height remembered for it.
    shell_.set_window_event_handler(handle_window_event);
    // create_window hands back an error only on failure, so false means the window exists. EXPECT
    // is used because the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_FALSE(shell_.create_window({.label = "tool-diff", .title = "Diff - Corvane"}));
  }

  // Sends a command as if the page in `window` had made it and blocks until it is answered. Posted
  // work is not run here, so this suits only commands that answer without waiting for the main
  // thread.
  ipc::Answer call(std::string name, json args, std::string window = "tool-diff") {
    Answers answers;
    ipc::Call c{std::move(name), std::move(args), std::move(window), answers.responder()};
    EXPECT_TRUE(dispatcher_.invoke_handler(c));
    return answers.wait_one();
  }

  // Members are destroyed in reverse order. The dispatcher is built from the states, the shell and
  // the runtime's executor, so it has to stay declared after all three.
  corvane::testing::Runtime runtime_{2};
  ipc::ManagedStates states_;
  shell::RecordingShell shell_;
  ipc::Dispatcher dispatcher_{states_, &shell_, runtime_.executor()};
};

TEST_F(ChromeCommands, ABackdropIsPaintedOnTheCallingWindowOnTheMainThread) {
  // The answer says the colour was accepted, not that it was painted. It arrives while the paint
  // is still queued.
  EXPECT_EQ(call("set_window_backdrop_color", {{"color", "  #336699 "}}), ipc::Answer(true, "null"));
  EXPECT_EQ(call("set_window_backdrop_color", {{"color", "#0f08"}}), ipc::Answer(true, "null"));
  // The command ran on the runtime: the paint waits for the main thread.
  EXPECT_TRUE(shell_.page_backgrounds().empty());
  shell_.run_posted();
  const auto painted = shell_.page_backgrounds();
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(painted.size(), 2u);
  EXPECT_EQ(painted[0].first, "tool-diff");
  EXPECT_EQ(painted[0].second, (shell::RgbaColor{0x33 / 255.0, 0x66 / 255.0, 0x99 / 255.0, 1}));
  // #0f08 widens to 00 ff 00 88, so green is 255 / 255 = 1 and alpha is 136 / 255, about 0.53.
  EXPECT_EQ(painted[1].second, (shell::RgbaColor{0, 1, 0, 0x88 / 255.0}));

  // A window closed before the paint runs is not an error.
  EXPECT_EQ(call("set_window_backdrop_color", {{"color", "#fff"}}, "repeat-7"), ipc::Answer(true, "null"));
  // One task did run, so the window is looked up inside the posted task and not when the command
  // is answered. It found no repeat-7, and the count of paints stays at two.
  EXPECT_EQ(shell_.run_posted(), 1u);
  EXPECT_EQ(shell_.page_backgrounds().size(), 2u);
}

TEST_F(ChromeCommands, AnUnreadableColourIsRefusedWithTheTextAsSentAndPaintsNothing) {
  testing::LogCapture logs;
  // The middle text has blanks around it. They must show up in both the answer and the log line,
  // although parsing ignores them.
  for (const char* text : {"red", " #ab ", "#aabbccd"}) {
    const auto answer = call("set_window_backdrop_color", {{"color", text}});
    EXPECT_EQ(answer, ipc::Answer(false, json{{"message", std::string("Invalid hex color: ") + text},
                                              {"type", "operationFailed"}}
                                             .dump()));
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              std::string("macos_window: ignoring unparseable backdrop color: ") + text));
  }
  // Nothing was even queued: the colour is parsed before any work is posted to the main thread.
  EXPECT_EQ(shell_.run_posted(), 0u);
  EXPECT_TRUE(shell_.page_backgrounds().empty());
  // A number is not a colour text: the dispatcher's own argument error.
  EXPECT_FALSE(call("set_window_backdrop_color", {{"color", 3}}).ok);
}

TEST_F(ChromeCommands, TitleBarHeightsAreCheckedRememberedPerWindowAndForgottenWithIt) {
  EXPECT_EQ(call("center_window_traffic_lights", {{"titleBarHeight", 27.5}}),
            ipc::Answer(false, json{{"message", "Invalid title bar height: 27.5; expected 28..=128"},
                                    {"type", "operationFailed"}}
                                   .dump()));
  // A refused first height must not leave an entry behind.
  EXPECT_EQ(title_bar_height("tool-diff"), std::nullopt);
  EXPECT_EQ(call("center_window_traffic_lights", {{"titleBarHeight", 28}}), ipc::Answer(true, "null"));
  EXPECT_EQ(call("center_window_traffic_lights", {{"titleBarHeight", 52.5}}), ipc::Answer(true, "null"));
  // A refused height leaves the last good one.
  EXPECT_FALSE(call("center_window_traffic_lights", {{"titleBarHeight", 128.5}}).ok);
  // 28 was stored, 52.5 replaced it and 128.5 was refused, so 52.5 remains.
  EXPECT_EQ(title_bar_height("tool-diff"), 52.5);
  // This fixture never opens a window called main, yet the call succeeds: heights are kept by
  // label, not by open window.
  EXPECT_EQ(call("center_window_traffic_lights", {{"titleBarHeight", 128}}, "main"),
            ipc::Answer(true, "null"));

  // A window made again under the label starts without one; other labels keep theirs.
  shell_.close_window("tool-diff");
  EXPECT_EQ(title_bar_height("tool-diff"), std::nullopt);
  EXPECT_EQ(title_bar_height("main"), 128);
  // The remembered heights are looked up by label alone, without a shell, so they can outlast this
  // fixture. With no main window to close, the event is sent by hand to keep the entry from
  // reaching later tests.
  handle_window_event("main", shell::WindowEvent::Destroyed);
}

TEST(WindowTheme, AppliedAtOnceOnTheMainThreadAndPostedFromElsewhere) {
  shell::RecordingShell shell;
  ASSERT_FALSE(shell.create_window({.label = "main", .title = "Corvane"}));
  apply_theme_mode(shell, "main", ThemeMode::Dark);
  EXPECT_EQ(shell.window_themes(), std::vector<std::string>{"main dark"});
  // Joining before the checks makes sure both calls have posted their work, so the count of two
  // below does not depend on timing.
  std::thread([&] {
    apply_theme_mode(shell, "main", ThemeMode::System);
    apply_vibrancy(shell, "main");
  }).join();
  // Still only the dark theme from the direct call; neither posted task has touched the shell yet.
  EXPECT_EQ(shell.window_themes().size(), 1u);
  EXPECT_TRUE(shell.page_backgrounds().empty());
  EXPECT_EQ(shell.run_posted(), 2u);
  EXPECT_EQ(shell.window_themes(), (std::vector<std::string>{"main dark", "main system"}));
  // The page's own background gives way to the window's themed one.
  ASSERT_EQ(shell.page_backgrounds().size(), 1u);
  // Alpha 0 makes the page fully transparent.
  EXPECT_EQ(shell.page_backgrounds()[0].second, (shell::RgbaColor{0, 0, 0, 0}));

  testing::LogCapture logs;
  // Called on the main thread, so it runs at once and the warning is there without run_posted. An
  // unknown label is logged and does not throw.
  apply_vibrancy(shell, "gone");
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "Failed to disable WKWebView background: window not found"));
}

TEST(WindowTheme, AThemeChangeReachesEveryOpenWindow) {
  corvane::testing::ScratchDir dir;
  auto state = desktop::DesktopState::load(dir.path(), "en_US");
  shell::RecordingShell shell;
  for (const char* label : {"main", "tool-scripting", "repeat-2"})
    ASSERT_FALSE(shell.create_window({.label = label, .title = label}));
  auto app = std::make_shared<desktop::DesktopApp>();
  // The command knows only the desktop state. This hook is the link from a changed theme to the
  // windows, and without it the setting would be saved but no window would be touched.
  app->refresh_window_appearance = [&shell](ThemeMode mode) { app::refresh_window_appearance(shell, mode); };
  state->connect(app);
  // Must be attached before the command runs, or the save line could be logged before anyone
  // listens.
  testing::LogCapture saves{storage::persistence::logger(), spdlog::level::info};
  // The mode is given in capitals and still read as light.
  ASSERT_TRUE(commands::appearance::set_app_theme_mode(*state, "LIGHT"));
  // Waiting for the save also keeps the scratch directory in scope until the settings are written.
  EXPECT_TRUE(saves.wait_for(spdlog::level::info, "Saved appearance settings to disk"));
  EXPECT_EQ(shell.window_themes(),
            (std::vector<std::string>{"main light", "tool-scripting light", "repeat-2 light"}));
}

// A shell whose settings window refuses a new title.
class StubbornShell : public shell::RecordingShell {
 public:
  // Returning a text means the change failed. Every other label goes on to the recorder, so one
  // refusal can be seen next to successful changes.
  std::optional<std::string> set_window_title(std::string_view label, std::string_view title) override {
    if (label == "settings") return "the window is closing";
    return RecordingShell::set_window_title(label, title);
  }
};

TEST(WindowTitles, ALanguageChangeRetitlesTheKnownWindowsAndNoOthers) {
  corvane::testing::ScratchDir dir;
  auto state = desktop::DesktopState::load(dir.path(), "en_US");
  StubbornShell shell;
  const std::pair<const char*, const char*> windows[] = {
      {"main", "Corvane - HTTP/HTTPS Proxy Debugger"},
      {"settings", "Settings - Corvane"},
      {"ssl-manager", "SSL Manager - Corvane"},
      {"tool-mapLocal", "Map Local - Corvane"},
      {"tool-networkConditioning", "Network Conditioning - Corvane"},
      {"repeat-3", "Repeat GET /users"},
  };
  for (const auto& [label, title] : windows)
    ASSERT_FALSE(shell.create_window({.label = label, .title = title}));
  auto app = std::make_shared<desktop::DesktopApp>();
  // The locale is read when the hook runs, not when it is set, so each run uses the language just
  // chosen.
  app->refresh_localized_ui = [&] { app::retitle_windows(shell, state->get_locale(), "Corvane"); };
  state->connect(app);

  testing::LogCapture logs;
  testing::LogCapture saves{storage::persistence::logger(), spdlog::level::info};
  // A language with a region is accepted, and the titles below come out in French.
  ASSERT_TRUE(commands::appearance::set_app_language(*state, "fr-BE"));
  std::map<std::string, std::string> titles;
  for (const auto& w : shell.windows()) titles[w.label] = w.title;
  EXPECT_EQ(titles["main"], "Corvane - D\u00e9bogueur de proxy HTTP/HTTPS");
  EXPECT_EQ(titles["ssl-manager"], "Gestionnaire SSL - Corvane");
  EXPECT_EQ(titles["tool-mapLocal"], "Map Local - Corvane");  // the same text in both languages
  // Only the change and the kept suffix are checked, so the French wording may be edited without
  // breaking this test.
  EXPECT_NE(titles["tool-networkConditioning"], "Network Conditioning - Corvane");
  EXPECT_TRUE(titles["tool-networkConditioning"].ends_with(" - Corvane"));
  EXPECT_EQ(titles["repeat-3"], "Repeat GET /users");
  // The refusal is one line; the windows after it were re-titled all the same.
  EXPECT_EQ(titles["settings"], "Settings - Corvane");
  // Comparing the whole list also proves that no second window failed.
  EXPECT_EQ(logs.find(spdlog::level::err, "Failed to relocalize window"),
            std::vector<std::string>{"Failed to relocalize window `settings`: the window is closing"});

  ASSERT_TRUE(commands::appearance::set_app_language(*state, "en"));
  // Two language changes have been made by now, so two save lines are awaited.
  EXPECT_TRUE(saves.wait_for(spdlog::level::info, "Saved appearance settings to disk", 2));
  EXPECT_EQ(shell.window_state("main")->title, "Corvane - HTTP/HTTPS Proxy Debugger");
}

}  // namespace
}  // namespace corvane::macos_window
