// The window commands through the recording shell: what a tool window is built with, how an open
// one is brought back, where a remembered one is placed, and the answers a page gets over IPC.
#include "commands/window.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/desktop_state.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "shell/recording_shell.h"
#include "support/runtime.h"

namespace corvane::commands::window {
namespace {

using nlohmann::json;
using Kind = error::WindowError::Kind;
using desktop::window_geometry::WindowGeometry;

// A valid request, so each test needs to change only what it is about. The numbers are width,
// height, then minimum width and minimum height.
ToolWindowOptions tool(std::string label, std::string url = "/?tool=diff&toolWindowId=diff") {
  return {std::move(label), "Diff", std::move(url), 1000, 800, 600, 400};
}

class WindowCommands : public ::testing::Test {
 protected:
  WindowCommands() {
    // The process id separates test runs going on at once, and the counter separates fixtures
    // within one process, so no test loads state another has saved.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-window-commands-{}-{}", ::getpid(), ++counter);
    std::filesystem::create_directories(dir_);
    desktop_ = desktop::DesktopState::load(dir_, "en_US");
    // One 4K monitor at scale 2, the primary.
    shell_.set_monitors({{"DP-1", {0, 0}, {3840, 2160}, {0, 0}, {3840, 2100}, 2.0, true}});
  }
  ~WindowCommands() override {
    // The overload taking an error code does not throw on a failed removal, which matters because
    // an exception leaving a destructor ends the process.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::expected<OpenToolWindowResult, error::WindowError> open(const ToolWindowOptions& options) {
    return open_tool_window_with_options(ctx_, options);
  }
  // The pointer leads into windows_, which each call replaces. Use it before calling window()
  // again, or look the window up anew. Null means no window has the label.
  const shell::WindowSpec* window(std::string_view label) {
    windows_ = shell_.windows();
    for (const auto& w : windows_)
      if (w.label == label) return &w;
    return nullptr;
  }

  std::filesystem::path dir_;
  shell::RecordingShell shell_;
  std::shared_ptr<desktop::DesktopState> desktop_;
  // The constructing thread is named as the main thread, so calls made by a test body act
  // directly. The desktop pointer starts null: tests about remembered geometry set it themselves,
  // the others run without a store.
  WindowContext ctx_{shell_, nullptr, std::this_thread::get_id()};
  std::vector<shell::WindowSpec> windows_;
};

TEST_F(WindowCommands, OptionsAreCheckedInOrderAndNothingIsBuiltOnAFailure) {
  struct Case {
    ToolWindowOptions options;
    const char* message;  // none: accepted
  };
  // Starts from valid options and applies one change, so a refusal can come only from that change.
  const auto with = [](auto change) {
    ToolWindowOptions o = tool("tool-diff");
    change(o);
    return o;
  };
  const Case cases[] = {
      {with([](auto& o) { o.label = " \t\n"; }), "Window label cannot be empty"},
      {with([](auto& o) { o.label = ""; }), "Window label cannot be empty"},
      {with([](auto& o) {
         // Both the label and the width are bad here. The label's message must win, which fixes
         // the order of the checks.
         o.label = " ";
         o.width = 0;
       }),
       "Window label cannot be empty"},
      {with([](auto& o) { o.width = 0; }), "Window dimensions must be positive"},
      {with([](auto& o) { o.height = -5; }), "Window dimensions must be positive"},
      {with([](auto& o) { o.width = std::nan(""); }), "Window dimensions must be positive"},
      {with([](auto& o) { o.url = "//evil.example/x"; }),
       "Window URL must be a path of the application's front end: //evil.example/x"},
      {with([](auto& o) { o.url = "/\\evil.example"; }),
       "Window URL must be a path of the application's front end: /\\evil.example"},
      {with([](auto& o) { o.url = "https://evil.example/"; }),
       "Window URL must be a path of the application's front end: https://evil.example/"},
      {with([](auto& o) { o.url = "file:///etc/passwd"; }),
       "Window URL must be a path of the application's front end: file:///etc/passwd"},
      {with([](auto& o) { o.url = "javascript:alert(1)"; }),
       "Window URL must be a path of the application's front end: javascript:alert(1)"},
      {with([](auto& o) { o.url = ""; }), "Window URL must be a path of the application's front end: "},
      {with([](auto& o) { o.url = "?tool=diff"; }),
       "Window URL must be a path of the application's front end: ?tool=diff"},
      // The minimum size is the caller's own; a label keeps its blanks.
      {with([](auto& o) {
         // Unlike width and height, the minimum size may be zero or negative and is still
         // accepted.
         o.min_width = 0;
         o.min_height = -1;
       }),
       nullptr},
      {with([](auto& o) { o.label = " tool-x "; }), nullptr},
  };
  for (const auto& c : cases) {
    const auto checked = validate_window_options(c.options);
    // Accepted rows stop here, so this loop opens no window for them and the check for an empty
    // shell after it holds.
    if (c.message == nullptr) {
      EXPECT_TRUE(checked) << c.options.label << " " << c.options.url;
      continue;
    }
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error(), error::WindowError(Kind::CreationFailed, c.message));
    // Opening must give the very error that validation gave, which shows that it validates before
    // it asks the shell for a window.
    EXPECT_EQ(open(c.options).error(), checked.error());
  }
  EXPECT_TRUE(shell_.windows().empty());
  // The label is tested for being blank but is not trimmed, so later lookups have to use it with
  // its blanks.
  ASSERT_TRUE(open(with([](auto& o) { o.label = " tool-x "; })));
  EXPECT_EQ(shell_.window_labels(), std::vector<std::string>{" tool-x "});
}

TEST_F(WindowCommands, ANewWindowIsBuiltHiddenAndAnOpenOneIsShownThenFocused) {
  // True says a window was created; an already open one gives false.
  ASSERT_EQ(open(tool("tool-diff")), OpenToolWindowResult{true});
  const auto* built = window("tool-diff");
  ASSERT_NE(built, nullptr);
  // The window is left for a later call to show.
  EXPECT_FALSE(built->visible);
  EXPECT_EQ(built->title, "Diff");
  EXPECT_EQ(built->url, "/?tool=diff&toolWindowId=diff");
  EXPECT_EQ(std::tie(built->width, built->height, built->min_width, built->min_height),
            std::tuple(1000.0, 800.0, 600.0, 400.0));
  EXPECT_TRUE(built->overlay_title_bar);
  // The context has no desktop state here, so there is no remembered place to use.
  EXPECT_FALSE(built->position);
  // Building records no operation, so a show or focus in this list can only come from a later
  // call.
  EXPECT_TRUE(shell_.window_operations().empty());
  // The new window takes the theme and the see-through page of every window of ours.
  EXPECT_EQ(shell_.window_themes(), (std::vector<std::string>{"tool-diff system"}));
  ASSERT_EQ(shell_.page_backgrounds().size(), 1u);
  EXPECT_EQ(shell_.page_backgrounds()[0].second.alpha, 0);

  // The second open ignores what it asks for and brings the window forward.
  ToolWindowOptions again{"tool-diff", "Other", "/?tool=other", 300, 200, 10, 10};
  // The label alone decides whether a window is already open. The other title, URL and size have
  // no effect.
  ASSERT_EQ(open(again), OpenToolWindowResult{false});
  // The order matters: the window was built hidden, so it is shown before it is asked to take
  // focus.
  EXPECT_EQ(shell_.window_operations(), (std::vector<std::string>{"tool-diff show", "tool-diff set_focus"}));
  ASSERT_EQ(shell_.windows().size(), 1u);
  EXPECT_EQ(window("tool-diff")->title, "Diff");
  EXPECT_TRUE(window("tool-diff")->visible);
  EXPECT_TRUE(shell_.window_state("tool-diff")->focused);
}

TEST_F(WindowCommands, ShellRefusalsBecomeTheirErrorTypes) {
  // A failure while building becomes CreationFailed, while one on an existing window becomes
  // OperationFailed. The shell's own text is passed on unchanged in both.
  shell_.fail_window_creation("the toolkit is gone");
  EXPECT_EQ(open(tool("tool-diff")).error(), error::WindowError(Kind::CreationFailed, "the toolkit is gone"));
  EXPECT_TRUE(shell_.windows().empty());
  // Clears the forced failure so that the next open can succeed.
  shell_.fail_window_creation(std::nullopt);

  ASSERT_TRUE(open(tool("tool-diff")));
  shell_.fail_window_operations("window is being destroyed");
  EXPECT_EQ(open(tool("tool-diff")).error(),
            error::WindowError(Kind::OperationFailed, "window is being destroyed"));
  // No focus request after a failed show.
  EXPECT_EQ(shell_.window_operations(), std::vector<std::string>{"tool-diff show"});
}

TEST_F(WindowCommands, ARememberedWindowComesBackWhereItWas) {
  // With a desktop state in the context, opening a window consults the stored geometry.
  ctx_.desktop = desktop_;
  auto& store = desktop_->window_geometry();
  // Physical pixels at scale 2: 1600 x 1200 at (200, 100) is 800 x 600 at (100, 50) in points.
  store.record("tool-diff", WindowGeometry{1600, 1200, 200, 100, false, 2.0});
  // The last two values are the maximized flag and the scale. At scale 2 the stored width of 1400
  // is 700 points.
  store.record("settings", WindowGeometry{1400, 1000, 40, 60, true, 2.0});
  // Off every monitor: the size comes back, the place does not.
  store.record("tool-map-local", WindowGeometry{1300, 900, 9000, 9000, false, 2.0});

  ASSERT_TRUE(open(tool("tool-diff")));
  const auto* diff = window("tool-diff");
  // The stored size wins over the 1000 x 800 that was asked for.
  EXPECT_EQ(std::tie(diff->width, diff->height), std::tuple(800.0, 600.0));
  EXPECT_EQ(diff->position, (std::pair{100.0, 50.0}));
  EXPECT_FALSE(diff->maximized);
  const auto placed = shell_.placement("tool-diff");
  ASSERT_TRUE(placed.size && placed.position);
  // The geometry is handed over twice in different units: in points when the window is built, then
  // in physical pixels once it exists. Mixing the two would double or halve the window at scale 2.
  EXPECT_EQ(std::tie(placed.size->width, placed.size->height), std::tuple(1600, 1200));
  EXPECT_EQ(std::tie(placed.position->x, placed.position->y), std::tuple(200, 100));

  // A window closed maximized starts maximized, and nothing is applied over it.
  ASSERT_TRUE(open(tool("settings", "/?settings=1")));
  EXPECT_TRUE(window("settings")->maximized);
  // 1400 / 2 = 700: the normal size is still passed along with the maximized flag.
  EXPECT_EQ(window("settings")->width, 700.0);
  // Setting a size or position now would work against the maximized state, so neither is sent.
  EXPECT_FALSE(shell_.placement("settings").size);
  EXPECT_FALSE(shell_.placement("settings").position);

  ASSERT_TRUE(open(tool("tool-map-local")));
  // 1300 / 2 = 650. The size is used even though (9000, 9000) lies beyond the 3840 x 2160 monitor
  // and the position is dropped.
  EXPECT_EQ(window("tool-map-local")->width, 650.0);
  EXPECT_FALSE(window("tool-map-local")->position);
  EXPECT_FALSE(shell_.placement("tool-map-local").position);

  // The stored entries are kept as they were: adopting never replaces one.
  EXPECT_EQ(store.get("tool-diff"), (WindowGeometry{1600, 1200, 200, 100, false, 2.0}));
}

TEST_F(WindowCommands, AWindowWithoutAnEntryIsAdoptedUnderItsKey) {
  ctx_.desktop = desktop_;
  auto& store = desktop_->window_geometry();
  (void)store.take_dirty();
  // The label is repeat-7 but the entry is kept as repeat-editor, a key that does not depend on
  // the number in the label.
  ASSERT_TRUE(open(tool("repeat-7")));
  // The recording shell reports the built size as the window's own.
  const auto adopted = store.get("repeat-editor");
  ASSERT_TRUE(adopted);
  EXPECT_EQ(std::tie(adopted->width, adopted->height), std::tuple(1000u, 800u));
  // Adopting a window's first size is not a change to save, so the flag cleared above stays clear.
  EXPECT_FALSE(store.dirty());
  // Without monitors the size is still restored, the place is not.
  store.record("tool-diff", WindowGeometry{1600, 1200, 200, 100, false, 2.0});
  // With no monitors there is nothing to check a stored position against, so it cannot be trusted
  // to be on screen.
  shell_.set_monitors({});
  ASSERT_TRUE(open(tool("tool-diff")));
  // 1600 / 2 = 800 still works without a monitor to ask, since the entry carries its own scale.
  EXPECT_EQ(window("tool-diff")->width, 800.0);
  EXPECT_FALSE(window("tool-diff")->position);
}

TEST_F(WindowCommands, WindowEventsAreRememberedUnlessMinimizedOrFullScreen) {
  ctx_.desktop = desktop_;
  auto& store = desktop_->window_geometry();
  // Wires capture to the shell's change events, so the test covers the path from an event to the
  // stored entry.
  shell_.set_window_event_handler([&](std::string_view label, shell::WindowEvent event) {
    if (event == shell::WindowEvent::Changed) capture(*desktop_, shell_, label);
  });
  ASSERT_TRUE(open(tool("repeat-3")));
  shell::WindowState state;
  state.inner_size = {1300, 900};
  state.outer_position = {50, 40};
  state.scale_factor = 2;
  shell_.set_window_state("repeat-3", state);
  // The state has to be set first: the event carries only the label, and capture reads the rest
  // from the shell.
  shell_.fire_window_event("repeat-3");
  EXPECT_EQ(store.get("repeat-editor"), (WindowGeometry{1300, 900, 50, 40, false, 2.0}));
  // Reading the flag also clears it, so the later check for a clean store covers only the events
  // fired after this line.
  EXPECT_TRUE(store.take_dirty());

  // Minimized and full-screen states leave the entry; maximizing flags it and keeps the size.
  for (const auto change : {&shell::WindowState::minimized, &shell::WindowState::fullscreen}) {
    // A fresh copy for each turn, so just one of the two flags is set at a time.
    shell::WindowState moved = state;
    // The position is moved as well. If such an event were captured by mistake, (700, 700) would
    // show up in the entry and the store would be dirty.
    moved.outer_position = {700, 700};
    moved.*change = true;
    shell_.set_window_state("repeat-3", moved);
    shell_.fire_window_event("repeat-3");
  }
  EXPECT_FALSE(store.dirty());
  state.maximized = true;
  // The size a maximized window reports is the monitor's work area. Storing it would lose the size
  // to return to, so 1300 x 900 must survive.
  state.inner_size = {3840, 2100};
  shell_.set_window_state("repeat-3", state);
  shell_.fire_window_event("repeat-3");
  EXPECT_EQ(store.get("repeat-editor"), (WindowGeometry{1300, 900, 50, 40, true, 2.0}));

  // The next editor of the kind opens maximized at that size behind it.
  ASSERT_TRUE(open(tool("repeat-4")));
  EXPECT_TRUE(window("repeat-4")->maximized);
  // 1300 / 2 = 650, the size kept from before maximizing and not 3840 / 2 = 1920.
  EXPECT_EQ(window("repeat-4")->width, 650.0);
}

TEST_F(WindowCommands, ACallFromAnotherThreadWaitsForTheMainThread) {
  std::atomic<bool> done{false};
  std::expected<OpenToolWindowResult, error::WindowError> result;
  // This thread's id differs from the one in the context, so the open is posted to the main thread
  // and the caller blocks until it has run there.
  std::thread caller([&] {
    result = open(tool("tool-diff"));
    done = true;
  });
  // The main thread here is the test's: it runs what the caller posted.
  for (int i = 0; i < 5000 && !done; ++i) {
    // Without this the caller would never return, and the join below would hang. The loop gives up
    // after 5000 turns of at least a millisecond each.
    shell_.run_posted();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joining also makes it sound to read result, which the other thread wrote without a lock.
  caller.join();
  EXPECT_EQ(result, OpenToolWindowResult{true});
  EXPECT_TRUE(shell_.has_window("tool-diff"));
}

// The page's view: the dispatcher decodes, the body posts to the main thread, the answer is JSON.
class WindowIpc : public WindowCommands {
 protected:
  WindowIpc() {
    ipc::bind_all(dispatcher_);
    // The base fixture has already loaded the desktop state. Sharing it here lets commands that
    // arrive over IPC use the same one.
    states_.set_desktop_state(desktop_);
  }

  // Plays both sides: it sends the command as the main page and then keeps running main-thread
  // work until the answer comes. Merely waiting would never end, because the command body needs
  // that posted work to run.
  ipc::Answer call(std::string name, json args) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ipc::Answer> answer;
    ipc::Call c{std::move(name), std::move(args), "main", ipc::Responder([&](ipc::Answer a) {
                  std::lock_guard lock(mu);
                  answer = std::move(a);
                  cv.notify_all();
                })};
    EXPECT_TRUE(dispatcher_.invoke_handler(c));
    std::unique_lock lock(mu);
    for (int i = 0; i < 5000 && !answer; ++i) {
      // The lock is let go while tasks run. A responder called from one of them takes the same
      // mutex on this thread, and it would deadlock if the lock were still held.
      lock.unlock();
      shell_.run_posted();
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    // A call that timed out yields a failed answer with valid JSON in it, so the checks report it
    // instead of crashing.
    return answer.value_or(ipc::Answer{false, "\"no answer\""});
  }

  corvane::testing::Runtime runtime_{2};
  ipc::ManagedStates states_;
  // Built from the states, the inherited shell and the runtime's executor, so it must come after
  // them and is destroyed before them.
  ipc::Dispatcher dispatcher_{states_, &shell_, runtime_.executor()};
};

TEST_F(WindowIpc, CommandsAnswerAsThePageReadsThem) {
  // The extra field must be passed over without an error, while leaving out a required one is
  // refused further down.
  const json options = {{"label", "tool-diff"}, {"title", "Diff"},   {"url", "/?tool=diff"},
                        {"width", 1000},        {"height", 800},     {"minWidth", 600},
                        {"minHeight", 400},     {"ignored", "extra"}};
  json missing = options;
  missing.erase("minHeight");
  json blank = options;
  blank["label"] = "  ";
  json outside = options;
  outside["url"] = "https://evil.example/";
  struct Case {
    const char* command;
    json args;
    bool ok;
    json answer;
  };
  // The rows share one shell and depend on their order. The first three run with no window open:
  // focus answers false, while show and close succeed and do nothing.
  const Case cases[] = {
      {"focus_tool_window", {{"label", "tool-diff"}}, true, false},
      {"show_tool_window", {{"label", "tool-diff"}}, true, nullptr},
      {"close_tool_window", {{"label", "tool-diff"}}, true, nullptr},
      {"open_tool_window",
       {{"options", blank}},
       false,
       {{"type", "creationFailed"}, {"message", "Window label cannot be empty"}}},
      {"open_tool_window",
       {{"options", outside}},
       false,
       {{"type", "creationFailed"},
        {"message", "Window URL must be a path of the application's front end: https://evil.example/"}}},
      {"open_tool_window", {{"options", options}}, true, {{"created", true}}},
      {"open_tool_window", {{"options", options}}, true, {{"created", false}}},
      {"focus_tool_window", {{"label", "tool-diff"}}, true, true},
      {"show_tool_window", {{"label", "tool-diff"}}, true, nullptr},
      {"close_tool_window", {{"label", "tool-diff"}}, true, nullptr},
      {"focus_tool_window", {{"label", "tool-diff"}}, true, false},
  };
  for (const auto& c : cases) {
    const auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args << ": " << a.json;
    // Parsing without exceptions turns a malformed answer into a discarded value, so the row fails
    // with its message instead of ending the test.
    EXPECT_EQ(json::parse(a.json, nullptr, false), c.answer) << c.command << " " << c.args;
  }
  // The second open gives show and set_focus, focus gives one set_focus, show gives show and
  // set_focus, and close gives the last entry. Calls made while no window was open leave no trace.
  EXPECT_EQ(shell_.window_operations(),
            (std::vector<std::string>{"tool-diff show", "tool-diff set_focus", "tool-diff set_focus",
                                      "tool-diff show", "tool-diff set_focus", "tool-diff close"}));
  EXPECT_TRUE(shell_.windows().empty());

  const auto decoding = call("open_tool_window", {{"options", missing}});
  EXPECT_FALSE(decoding.ok);
  // The decoding error has to name the missing field, so that the page's author can find it.
  EXPECT_NE(decoding.json.find("minHeight"), std::string::npos) << decoding.json;

  shell_.fail_window_operations("window is being destroyed");
  // The table closed tool-diff, so this builds a new window. That still succeeds because the
  // forced failure applies to operations on a window and not to creating one.
  ASSERT_TRUE(call("open_tool_window", {{"options", options}}).ok);
  EXPECT_EQ(json::parse(call("show_tool_window", {{"label", "tool-diff"}}).json),
            json({{"type", "operationFailed"}, {"message", "window is being destroyed"}}));
  // A close the window refuses is said, and the window stays.
  EXPECT_EQ(json::parse(call("close_tool_window", {{"label", "tool-diff"}}).json),
            json({{"type", "operationFailed"}, {"message", "window is being destroyed"}}));
  EXPECT_TRUE(shell_.has_window("tool-diff"));
}

}  // namespace
}  // namespace corvane::commands::window
