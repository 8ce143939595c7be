// The main window brought forward or built again, through the recording shell: from the tray's
// call and from a deep link, at start and forwarded by a later start.
#include "app/main_window.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "desktop/deep_link.h"
#include "desktop/desktop_state.h"
#include "shell/recording_shell.h"

namespace corvane::app {
namespace {

using desktop::window_geometry::WindowGeometry;

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-main-window-{}-{}", ::getpid(), ++counter);
    std::filesystem::create_directories(dir_);
    desktop_ = desktop::DesktopState::load(dir_, "en_US");
    shell_.set_monitors({{"DP-1", {0, 0}, {2560, 1440}, {0, 0}, {2560, 1400}, 1.0, true}});
  }
  ~MainWindowTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  MainWindow main() {
    return {shell_, [this] { return desktop_; }, "", [this] { return shutting_down_; }};
  }

  std::filesystem::path dir_;
  shell::RecordingShell shell_;
  std::shared_ptr<desktop::DesktopState> desktop_;
  bool shutting_down_ = false;
};

TEST_F(MainWindowTest, AnOpenMainWindowIsShownRestoredAndFocusedWhateverFails) {
  ASSERT_FALSE(shell_.create_window(main_window_spec(desktop::Locale::English, "")));
  shell_.fail_window_operations("the window is busy");
  show_main_window(main());
  EXPECT_EQ(shell_.window_operations(),
            (std::vector<std::string>{"main show", "main unminimize", "main set_focus"}));
  EXPECT_EQ(shell_.windows().size(), 1u);
}

TEST_F(MainWindowTest, AClosedMainWindowIsBuiltAgainWhereItWasInTheCurrentLanguage) {
  ASSERT_TRUE(desktop_->set_locale(desktop::Locale::French));
  ASSERT_TRUE(desktop_->set_theme_mode(desktop::ThemeMode::Dark));
  desktop_->window_geometry().record("main", WindowGeometry{1200, 700, 300, 200, false, 1.0});
  show_main_window(main());
  const auto windows = shell_.windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto& built = windows.front();
  EXPECT_EQ(built.label, "main");
  EXPECT_EQ(built.title, "Corvane - D\u00e9bogueur de proxy HTTP/HTTPS");
  EXPECT_EQ(built.url, "/");
  EXPECT_TRUE(built.visible);
  EXPECT_TRUE(built.overlay_title_bar);
  EXPECT_EQ(std::tie(built.width, built.height, built.min_width, built.min_height),
            std::tuple(1200.0, 700.0, 800.0, 600.0));
  EXPECT_EQ(built.position, (std::pair{300.0, 200.0}));
  const auto placed = shell_.placement("main");
  ASSERT_TRUE(placed.size && placed.position);
  EXPECT_EQ(std::tie(placed.position->x, placed.position->y), std::tuple(300, 200));
  EXPECT_EQ(shell_.window_operations(), std::vector<std::string>{"main set_focus"});
  EXPECT_EQ(shell_.page_backgrounds().size(), 1u);
  EXPECT_EQ(shell_.window_themes(), std::vector<std::string>{"main dark"});

  // Without a stored entry it opens at its default size and is adopted.
  shell_.close_window("main");
  desktop_->window_geometry().clear();
  ASSERT_TRUE(desktop_->set_locale(desktop::Locale::English));
  show_main_window(main());
  EXPECT_EQ(shell_.windows().front().title, "Corvane - HTTP/HTTPS Proxy Debugger");
  EXPECT_EQ(shell_.windows().front().width, 1400.0);
  ASSERT_TRUE(desktop_->window_geometry().get("main"));
  EXPECT_EQ(desktop_->window_geometry().get("main")->width, 1400u);

  // A build the shell refuses is logged and nothing is focused.
  shell_.close_window("main");
  shell_.fail_window_creation("no display");
  const auto ops = shell_.window_operations().size();
  show_main_window(main());
  EXPECT_TRUE(shell_.windows().empty());
  EXPECT_EQ(shell_.window_operations().size(), ops);
}

TEST_F(MainWindowTest, ADeepLinkBringsTheMainWindowForwardOnceTheLoopRuns) {
  ASSERT_FALSE(shell_.create_window(main_window_spec(desktop::Locale::English, "")));
  desktop::deep_link::DeepLinkQueue queue;
  const auto hooks = deep_link_hooks(main());
  // Links the program does not know are dropped: nothing is shown.
  desktop::deep_link::handle_open_urls(queue, {"corvane://nowhere", "https://example.com"}, hooks);
  EXPECT_EQ(shell_.run_posted(), 0u);
  desktop::deep_link::handle_open_urls(queue, {"corvane://settings/network"}, hooks);
  // Scheduled, not done in place: the setup step that took the link finishes first.
  EXPECT_TRUE(shell_.window_operations().empty());
  EXPECT_EQ(shell_.run_posted(), 1u);
  EXPECT_EQ(shell_.window_operations(),
            (std::vector<std::string>{"main show", "main unminimize", "main set_focus"}));
  ASSERT_EQ(shell_.emitted().size(), 1u);
  EXPECT_EQ(shell_.emitted().front().event, "deep-link:pending");
  EXPECT_EQ(queue.take_all().size(), 1u);

  // Once the program is shutting down, a scheduled show is dropped.
  desktop::deep_link::handle_open_urls(queue, {"corvane://settings/network"}, hooks);
  shutting_down_ = true;
  EXPECT_EQ(shell_.run_posted(), 1u);
  EXPECT_EQ(shell_.window_operations().size(), 3u);
}

}  // namespace
}  // namespace corvane::app
