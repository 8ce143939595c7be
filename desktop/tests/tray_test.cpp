// The tray through the recording shell over a real application state: its tree in both languages,
// the proxy item starting and stopping a real proxy, switches made elsewhere moving its marks in
// place, what each item opens, and its visibility. Then the application menu's clicks and the events
// the pages receive from them.
#include "app/tray.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "app/app_menu.h"
#include "app/desktop_event_sink.h"
#include "app/main_window.h"
#include "command_state.h"
#include "commands/appearance.h"
#include "desktop/desktop_state.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "shell/recording_shell.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/log_capture.h"

namespace corvane::app::tray {
namespace {

using corvane::testing::eventually;
using corvane::testing::LogCapture;
using shell::MenuItem;

// One line per entry, indented by depth: kind, id, text, accelerator and check mark.
void describe(const std::vector<MenuItem>& items, const std::string& indent, std::vector<std::string>& out) {
  for (const MenuItem& item : items) {
    if (item.separator) {
      out.push_back(indent + "---");
      continue;
    }
    std::string line = indent + (!item.children.empty() ? "submenu" : item.checked ? "check" : "item");
    if (!item.id.empty()) line += " " + item.id;
    line += " \"" + item.text + "\"";
    if (!item.accelerator.empty()) line += " [" + item.accelerator + "]";
    if (item.checked) line += *item.checked ? " checked" : " unchecked";
    if (!item.enabled) line += " disabled";
    out.push_back(line);
    describe(item.children, indent + "  ", out);
  }
}

std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  describe(items, "", out);
  return out;
}

const MenuItem* find(const std::vector<MenuItem>& items, std::string_view id) {
  for (const MenuItem& item : items) {
    if (item.id == id) return &item;
    if (const MenuItem* inner = find(item.children, id)) return inner;
  }
  return nullptr;
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return connected;
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    desktop_ = desktop::DesktopState::load(dir_.path(), "en");
    auto app = std::make_shared<desktop::DesktopApp>();
    app->shortcuts = &registrar_;
    app->rebuild_tray = [this] { tray_.rebuild_menu(); };
    app->refresh_localized_ui = [this] { tray_.rebuild_menu(); };
    app->set_tray_visible = [this](bool visible) { return tray_.set_tray_visible(visible); };
    desktop_->connect(app);
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    options.pool = &pool_;
    options.system_proxy = system_proxy_;
    options.credentials = credentials_;
    state_ = state::AppState::create(dir_.path(), options);
    state_->events().connect(std::make_shared<app::DesktopEventSink>(
        shell_, [this] { tray_.rebuild_menu(); }, [this] { tray_.update_tray_menu(); }));
  }
  ~TrayTest() override {
    if (state_ && state_->proxy_running())
      runtime_.run(state_->drain_and_stop_proxy(state::AppState::kStopDrainTimeout));
    // A menu's switch runs on the process's blocking pool and holds the state until just after it
    // has answered; the state must end here, while the runtime it works on is still there.
    EXPECT_TRUE(eventually([&] { return state_.use_count() == 1; }));
    state_.reset();
  }

  TrayHooks hooks() {
    TrayHooks h;
    h.app_state = [this] { return state_; };
    h.desktop_state = [this] { return desktop_; };
    h.icon_rgba = {0x2f, 0x6f, 0xeb, 0xff};
    h.icon_width = h.icon_height = 1;
    h.runtime = runtime_.executor();
    h.open_window = [this](const WindowRequest& request) -> std::expected<void, std::string> {
      opened_.push_back(request);
      if (refuse_windows_) return std::unexpected(std::string("the window cannot be built"));
      return {};
    };
    h.add_marker = [this] { ++markers_; };
    return h;
  }

  std::string item_text(std::string_view id) const {
    const auto tray = shell_.tray();
    const MenuItem* item = tray ? find(tray->items, id) : nullptr;
    return item ? item->text : "";
  }
  std::optional<bool> item_checked(std::string_view id) const {
    const auto tray = shell_.tray();
    const MenuItem* item = tray ? find(tray->items, id) : nullptr;
    return item ? item->checked : std::nullopt;
  }

  corvane::testing::Runtime runtime_{2};
  base::ThreadBlockingPool pool_{2};
  corvane::testing::ScratchDir dir_;
  std::shared_ptr<commands::testing::ScriptedSystemProxy> system_proxy_ =
      std::make_shared<commands::testing::ScriptedSystemProxy>();
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  shell::RecordingShell shell_;
  platform::RecordingShortcutRegistrar registrar_;
  std::vector<WindowRequest> opened_;
  bool refuse_windows_ = false;
  int markers_ = 0;
  Tray tray_{shell_, hooks()};
  std::shared_ptr<desktop::DesktopState> desktop_;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(TrayTest, TheWholeTreeInBothLanguagesWithTheShortcutItHolds) {
  desktop_->register_marker_shortcut();
  ASSERT_TRUE(state_->create_workspace("Staging"));
  ASSERT_TRUE(tray_.create_tray_with_visibility(true));
  const auto tray = shell_.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Corvane");
  EXPECT_TRUE(tray->visible);
  EXPECT_EQ(tray->icon_rgba.size(), 4u);
  const auto ws = state_->workspaces();
  ASSERT_EQ(ws.size(), 2u);
  const std::string active = state_->active_workspace_id();
  const auto scenarios = state_->scenario_registry(active);
  ASSERT_TRUE(scenarios);
  std::vector<std::string> scenario_lines;
  for (const auto& s : scenarios->scenarios) {
    const bool on = s.id == scenarios->active_scenario_id;
    scenario_lines.push_back("    check scenario_switch:" + s.id + " \"" + s.metadata.name + "\"" +
                             (on ? " checked disabled" : " unchecked"));
  }
  // The workspace lines in registry order, the active one checked.
  const auto workspace_line = [&](const models::Workspace& w) {
    return "    check workspace_switch:" + w.id + " \"" + w.name + "\"" +
           (w.id == active ? " checked disabled" : " unchecked");
  };
  const auto expected = [&](const std::vector<std::string>& texts) {
    std::vector<std::string> out = {
        "item tray_open_window \"" + texts[0] + "\"",
        "---",
        "item tray_proxy_toggle \"" + texts[1] + "\"",
        "item tray_add_marker \"" + texts[2] + "\" [shift+alt+super+KeyM]",
        "---",
        "submenu \"" + texts[3] + "\"",
        "  item tray_open_map_local \"" + texts[4] + "\"",
        "  item tray_open_breakpoints \"" + texts[5] + "\"",
        "  item tray_open_block_list \"" + texts[6] + "\"",
        "  item tray_open_network_conditioning \"" + texts[7] + "\"",
        "  item tray_open_scripting \"" + texts[8] + "\"",
        "  item tray_open_diff \"" + texts[9] + "\"",
        "  item tray_open_json_tools \"" + texts[10] + "\"",
        "submenu \"" + texts[11] + "\"",
        "  check tray_toggle_map_local \"" + texts[4] + "\" unchecked",
        "  check tray_toggle_breakpoints \"" + texts[5] + "\" unchecked",
        "  check tray_toggle_block_list \"" + texts[6] + "\" unchecked",
        "  check tray_toggle_network_conditioning \"" + texts[7] + "\" unchecked",
        "  check tray_toggle_scripting \"" + texts[8] + "\" unchecked",
        "submenu \"" + texts[12] + "\"",
        "  submenu \"" + texts[13] + "\"",
        workspace_line(ws[0]),
        workspace_line(ws[1]),
    };
    out.push_back("  submenu \"" + texts[14] + "\"" + (scenario_lines.empty() ? " disabled" : ""));
    out.insert(out.end(), scenario_lines.begin(), scenario_lines.end());
    for (const std::string& tail : {std::string("---"), "item tray_settings \"" + texts[15] + "\"",
                                    std::string("---"), "item tray_quit \"" + texts[16] + "\""})
      out.push_back(tail);
    return out;
  };
  EXPECT_EQ(lines(tray->items),
            expected({"Open Corvane", "Start Proxy", "Add Marker", "Open Tools", "Map Local", "Breakpoints",
                      "Block List", "Network Conditioning", "Scripting", "Diff", "JSON Tools", "Toggle Tools",
                      "Workspaces", "Switch Workspace", "Switch Scenario", "Settings...", "Quit Corvane"}));

  // The language command rebuilds the menu: every text changes, no id or accelerator does.
  ASSERT_TRUE(commands::appearance::set_app_language(*desktop_, "fr"));
  ASSERT_EQ(shell_.tray_menus().size(), 2u);
  EXPECT_EQ(lines(shell_.tray()->items),
            expected({"Ouvrir Corvane", "D\u00e9marrer le proxy", "Ajouter un marqueur", "Ouvrir les outils",
                      "Map Local", "Points d\u2019arr\u00eat", "Liste de blocage", "Conditions r\u00e9seau",
                      "Scripts", "Diff", "Outils JSON", "Afficher ou masquer les outils",
                      "Espaces de travail", "Changer d\u2019espace de travail", "Changer de sc\u00e9nario",
                      "R\u00e9glages...", "Quitter Corvane"}));

  // A new shortcut shows at once; one the system refuses leaves the item without one.
  ASSERT_TRUE(desktop_->set_marker_shortcut(true, "Ctrl+Shift+K"));
  EXPECT_EQ(find(shell_.tray()->items, "tray_add_marker")->accelerator, "shift+control+KeyK");
  ASSERT_TRUE(desktop_->set_marker_shortcut(false, "Ctrl+Shift+K"));
  EXPECT_EQ(find(shell_.tray()->items, "tray_add_marker")->accelerator, "");
}

TEST_F(TrayTest, AWorkspaceMadeElsewhereRebuildsTheMenuOnTheMainThread) {
  ASSERT_TRUE(tray_.create_tray_with_visibility(true));
  auto made = state_->create_workspace("Staging");
  ASSERT_TRUE(made);
  // The engine only asks; the rebuild waits for the main thread.
  EXPECT_EQ(shell_.tray_menus().size(), 1u);
  shell_.run_posted();
  const auto menus = shell_.tray_menus();  // the entry points into this copy
  ASSERT_GE(menus.size(), 2u);
  const MenuItem* entry = find(menus.back(), "workspace_switch:" + made->id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->text, "Staging");
}

TEST_F(TrayTest, AWorkspaceChangeRefillsTheAppMenusSwitchersAndLeavesTheRestAlone) {
  {
    corvane::testing::LogCapture log;
    app::refresh_app_menu(shell_, *state_, false);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Cannot refresh the Workspaces menu before the application menu is built"));
    EXPECT_TRUE(shell_.app_submenus_set().empty());
  }
  ASSERT_EQ(app::install_app_menu(shell_, desktop::Locale::French, *state_), std::nullopt);
  const std::string first = state_->active_workspace_id();
  auto made = state_->create_workspace("Staging");
  ASSERT_TRUE(made);
  app::refresh_app_menu(shell_, *state_, true);
  EXPECT_EQ(shell_.app_menus_set(), 1u) << "a list change built the whole menu again";
  EXPECT_EQ(shell_.app_submenus_set(), (std::vector<std::string>{std::string(app::kWorkspaceSwitcherMenu),
                                                                 std::string(app::kScenarioSwitcherMenu)}));
  auto menu = shell_.app_menu();
  ASSERT_TRUE(menu);
  const MenuItem* switcher = find(*menu, app::kWorkspaceSwitcherMenu);
  ASSERT_NE(switcher, nullptr);
  EXPECT_EQ(switcher->text, "Changer d\u2019espace de travail") << "the switcher keeps its title";
  // The new workspace is the active one now.
  const MenuItem* staging = find(*menu, "workspace_switch:" + made->id);
  ASSERT_NE(staging, nullptr);
  EXPECT_EQ(staging->checked, std::optional<bool>(true));
  EXPECT_FALSE(staging->enabled);
  const MenuItem* before = find(*menu, "workspace_switch:" + first);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->checked, std::optional<bool>(false));
  EXPECT_TRUE(before->enabled);
}

TEST_F(TrayTest, AShortcutRefusedAtStartGivesTheMarkerItemNoAccelerator) {
  registrar_.refuse_register("shift+alt+super+KeyM");
  desktop_->register_marker_shortcut();
  ASSERT_TRUE(tray_.create_tray_with_visibility(false));
  EXPECT_FALSE(shell_.tray()->visible);
  EXPECT_EQ(find(shell_.tray()->items, "tray_add_marker")->accelerator, "");
}

TEST_F(TrayTest, TheProxyItemStartsAndStopsARealProxyAndItsTextFollowsInPlace) {
  ASSERT_TRUE(tray_.create_tray_with_visibility(true));
  const uint16_t port = corvane::testing::free_listening_port();
  state_->store_proxy_port(port);
  LogCapture log;
  shell_.click("tray_proxy_toggle");  // no listener: nothing happens
  EXPECT_FALSE(state_->proxy_running());

  tray_.handle_menu_event("tray_proxy_toggle");
  ASSERT_TRUE(eventually([&] { return item_text("tray_proxy_toggle") == "Stop Proxy"; }));
  EXPECT_TRUE(state_->proxy_running());
  EXPECT_TRUE(accepts(port));
  EXPECT_TRUE(log.wait_for(spdlog::level::info, "Proxy started from tray on port " + std::to_string(port)));

  tray_.handle_menu_event("tray_proxy_toggle");
  ASSERT_TRUE(eventually([&] { return item_text("tray_proxy_toggle") == "Start Proxy"; }));
  EXPECT_FALSE(state_->proxy_running());
  EXPECT_FALSE(accepts(port));
  // Both changes were made in place: the icon still has the menu it was made with.
  EXPECT_EQ(shell_.tray_menus().size(), 1u);
  EXPECT_TRUE(log.at(spdlog::level::err).empty());
}

TEST_F(TrayTest, ATakenPortLogsOneLineAndLeavesTheProxyStopped) {
  ASSERT_TRUE(tray_.create_tray_with_visibility(true));
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  socklen_t size = sizeof at;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &size);
  state_->store_proxy_port(ntohs(at.sin_port));

  LogCapture log;
  tray_.handle_menu_event("tray_proxy_toggle");
  ASSERT_TRUE(log.wait_for(spdlog::level::err, "Failed to start proxy from tray: "));
  // Given a moment to say anything more, nothing else is logged as an error.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto errors = log.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors[0].starts_with("Failed to start proxy from tray: ")) << errors[0];
  EXPECT_FALSE(state_->proxy_running());
  EXPECT_EQ(item_text("tray_proxy_toggle"), "Start Proxy");
  EXPECT_TRUE(shell_.dialogs().empty());
  ::close(taken);
}

TEST_F(TrayTest, ASwitchMadeOverIpcOrFromTheTrayMovesTheCheckMarkInPlace) {
  ASSERT_TRUE(tray_.create_tray_with_visibility(true));
  ipc::ManagedStates states;
  states.set_app_state(state_);
  ipc::Dispatcher dispatcher(states, &shell_, runtime_.executor());
  ipc::bind_all(dispatcher);
  std::optional<ipc::Answer> answer;
  ipc::Call call{"set_block_list_enabled", nlohmann::json{{"enabled", true}}, "main",
                 ipc::Responder([&](ipc::Answer a) { answer = std::move(a); })};
  ASSERT_TRUE(dispatcher.invoke_handler(call));
  ASSERT_TRUE(eventually([&] { return answer.has_value(); }));
  EXPECT_TRUE(answer->ok) << answer->json;
  ASSERT_TRUE(state_->block_list_enabled());
  EXPECT_EQ(item_checked("tray_toggle_block_list"), true);
  EXPECT_EQ(item_checked("tray_toggle_map_local"), false);

  // The tray's own item turns the engine's switch off, and the mark follows the engine.
  tray_.handle_menu_event("tray_toggle_block_list");
  EXPECT_FALSE(state_->block_list_enabled());
  EXPECT_EQ(item_checked("tray_toggle_block_list"), false);
  tray_.handle_menu_event("tray_toggle_scripting");
  EXPECT_TRUE(state_->scripting_enabled());
  EXPECT_EQ(item_checked("tray_toggle_scripting"), true);
  EXPECT_EQ(shell_.tray_menus().size(), 1u);
}

TEST_F(TrayTest, ItemsOpenTheirWindowsAndFailuresAreLoggedOnly) {
  ASSERT_TRUE(tray_.create_tray_with_visibility(true));
  struct Case {
    const char* id;
    const char* label;
    const char* url;
    const char* title;
  };
  const Case cases[] = {
      {"tray_open_map_local", "tool-mapLocal", "/?tool=mapLocal&toolWindowId=mapLocal",
       "Map Local - Corvane"},
      {"tray_open_breakpoints", "tool-breakpoints", "/?tool=breakpoints&toolWindowId=breakpoints",
       "Breakpoints - Corvane"},
      {"tray_open_block_list", "tool-blockList", "/?tool=blockList&toolWindowId=blockList",
       "Block List - Corvane"},
      {"tray_open_network_conditioning", "tool-networkConditioning",
       "/?tool=networkConditioning&toolWindowId=networkConditioning", "Network Conditioning - Corvane"},
      {"tray_open_scripting", "tool-scripting", "/?tool=scripting&toolWindowId=scripting",
       "Scripting - Corvane"},
      {"tray_open_diff", "tool-diff", "/?tool=diff&toolWindowId=diff", "Diff - Corvane"},
      {"tray_open_json_tools", "tool-jsonTools", "/?tool=jsonTools&toolWindowId=jsonTools",
       "JSON Tools - Corvane"},
      {"tray_settings", "settings", "/?settings=1", "Settings - Corvane"},
  };
  for (const Case& c : cases) tray_.handle_menu_event(c.id);
  ASSERT_EQ(opened_.size(), std::size(cases));
  for (std::size_t i = 0; i < opened_.size(); ++i) {
    const WindowRequest& got = opened_[i];
    EXPECT_EQ(got.label, cases[i].label);
    EXPECT_EQ(got.url, cases[i].url);
    EXPECT_EQ(got.title, cases[i].title);
    EXPECT_EQ(std::make_pair(got.width, got.height), std::make_pair(1000.0, 800.0)) << got.label;
    const double min_height = got.label == "settings" ? 500 : 400;
    EXPECT_EQ(std::make_pair(got.min_width, got.min_height), std::make_pair(600.0, min_height)) << got.label;
  }
  // In French the tool's text is French, the product's name stays.
  desktop_->set_locale(desktop::Locale::French);
  tray_.handle_menu_event("tray_open_json_tools");
  EXPECT_EQ(opened_.back().title, "Outils JSON - Corvane");

  refuse_windows_ = true;
  LogCapture log;
  tray_.handle_menu_event("tray_open_diff");
  tray_.handle_menu_event("tray_settings");
  EXPECT_EQ(log.at(spdlog::level::err),
            (std::vector<std::string>{"Failed to open the diff tool window: the window cannot be built",
                                      "Failed to open settings window: the window cannot be built"}));

  tray_.handle_menu_event("tray_add_marker");
  EXPECT_EQ(markers_, 1);
  // Other menus' ids, a bare switcher prefix and ids in another case do nothing here.
  for (const char* id : {"workspace_switch:", "tools_map_local", "TRAY_QUIT", "tray_quit_"})
    tray_.handle_menu_event(id);
  EXPECT_TRUE(shell_.exits().empty());
  tray_.handle_menu_event("tray_quit");
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
}

TEST_F(TrayTest, TheWindowCommandsOpenTheToolAndSettingsWindowsAndBringTheMainOneBack) {
  TrayHooks h = hooks();
  h.open_window = tool_window_opener(
      shell_, [this] { return desktop_; }, std::this_thread::get_id());
  const app::MainWindow main{.shell = shell_,
                             .desktop = [this] { return desktop_; },
                             .product_name = "Corvane",
                             .shutting_down = [this] { return state_->is_shutting_down(); }};
  h.show_main_window = [main] { app::show_main_window(main); };
  Tray tray(shell_, std::move(h));
  tray.handle_menu_event("tray_open_map_local");
  tray.handle_menu_event("tray_open_map_local");
  tray.handle_menu_event("tray_settings");
  auto windows = shell_.windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "tool-mapLocal");
  EXPECT_EQ(windows[0].title, "Map Local - Corvane");
  EXPECT_EQ(windows[0].url, "/?tool=mapLocal&toolWindowId=mapLocal");
  EXPECT_EQ(std::make_tuple(windows[0].width, windows[0].height, windows[0].min_width, windows[0].min_height),
            std::make_tuple(1000.0, 800.0, 600.0, 400.0));
  EXPECT_EQ(windows[1].label, "settings");
  EXPECT_EQ(windows[1].url, "/?settings=1");
  EXPECT_EQ(std::make_tuple(windows[1].min_width, windows[1].min_height), std::make_tuple(600.0, 500.0));
  // With the main window closed, its item builds it again.
  tray.handle_menu_event("tray_open_window");
  windows = shell_.windows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[2].label, "main");
  EXPECT_EQ(windows[2].title, "Corvane - HTTP/HTTPS Proxy Debugger");
}

TEST_F(TrayTest, VisibilityShowsAndHidesTheOneIconAndCreatesItOnlyWhenShown) {
  // Before the icon exists, hiding is nothing to do and showing creates it.
  ASSERT_TRUE(commands::appearance::set_tray_icon_visible(*desktop_, false));
  EXPECT_FALSE(shell_.tray());
  ASSERT_TRUE(commands::appearance::set_tray_icon_visible(*desktop_, true));
  ASSERT_TRUE(shell_.tray());
  ASSERT_TRUE(commands::appearance::set_tray_icon_visible(*desktop_, false));
  ASSERT_TRUE(commands::appearance::set_tray_icon_visible(*desktop_, true));
  EXPECT_EQ(shell_.tray_visibility_changes(), (std::vector<bool>{false, true}));
  // Shown again with the menu it had: made once, never rebuilt.
  EXPECT_EQ(shell_.tray_menus().size(), 1u);
  EXPECT_TRUE(shell_.tray()->visible);
  // A second creation is refused by the shell rather than making a second icon.
  EXPECT_FALSE(tray_.create_tray_with_visibility(true));
}

TEST_F(TrayTest, CreationFailuresComeBackWithTheirTexts) {
  shell_.refuse_tray("no display for a tray");
  EXPECT_EQ(tray_.create_tray_with_visibility(true).error(), "no display for a tray");
  EXPECT_EQ(commands::appearance::set_tray_icon_visible(*desktop_, true).error(), "no display for a tray");
  // The menu was built all the same, so later updates have their items.
  EXPECT_TRUE(tray_.menu_refs());
  shell_.refuse_tray(std::nullopt);

  TrayHooks without_icon = hooks();
  without_icon.icon_rgba.clear();
  Tray bare(shell_, std::move(without_icon));
  EXPECT_EQ(bare.create_tray_with_visibility(true).error(), "asset not found: default window icon");
  EXPECT_FALSE(shell_.tray());
  // Rebuilds and updates without an icon do nothing.
  bare.rebuild_menu();
  EXPECT_TRUE(shell_.tray_menus().empty());
}

TEST_F(TrayTest, WhileTheEngineShutsDownTheMenuIsLeftAlone) {
  ASSERT_TRUE(tray_.create_tray_with_visibility(true));
  state_->set_shutting_down();
  state_->set_tool_enabled(models::RuleKind::BlockList, true);
  tray_.update_tray_menu();
  tray_.rebuild_menu();
  EXPECT_TRUE(shell_.tray_item_changes().empty());
  EXPECT_EQ(shell_.tray_menus().size(), 1u);
}

// A shell whose pages cannot be reached.
class UnreachableShell : public shell::RecordingShell {
 public:
  std::optional<std::string> emit(std::string_view, std::string_view) override { return "the page is gone"; }
};

TEST(AppMenuEvents, EachItemSendsItsEventWithItsPayload) {
  struct Case {
    const char* id;
    const char* event;  // none: nothing is sent
    const char* payload;
    const char* failure;
  };
  const Case cases[] = {
      {"tools_map_local", "menu-open-tool", "\"mapLocal\"",
       "Failed to emit menu-open-tool: the page is gone"},
      {"tools_breakpoints", "menu-open-tool", "\"breakpoints\"",
       "Failed to emit menu-open-tool: the page is gone"},
      {"tools_block_list", "menu-open-tool", "\"blockList\"",
       "Failed to emit menu-open-tool: the page is gone"},
      {"tools_network_conditioning", "menu-open-tool", "\"networkConditioning\"",
       "Failed to emit menu-open-tool: the page is gone"},
      {"tools_scripting", "menu-open-tool", "\"scripting\"",
       "Failed to emit menu-open-tool: the page is gone"},
      {"tools_diff", "menu-open-tool", "\"diff\"", "Failed to emit menu-open-tool: the page is gone"},
      {"tools_json_tools", "menu-open-tool", "\"jsonTools\"",
       "Failed to emit menu-open-tool: the page is gone"},
      {"app_settings", "menu-open-settings", "null", "Failed to emit menu-open-settings: the page is gone"},
      {"about", "menu-open-settings", "\"about\"",
       "Failed to emit menu-open-settings (about): the page is gone"},
      {"help_about", "menu-open-settings", "\"about\"",
       "Failed to emit menu-open-settings (about): the page is gone"},
      {"view_clear_requests", "menu-clear-requests", "null",
       "Failed to emit menu-clear-requests: the page is gone"},
      {"Tools_Map_Local", nullptr, nullptr, nullptr},
      {"APP_SETTINGS", nullptr, nullptr, nullptr},
      {"tray_settings", nullptr, nullptr, nullptr},
      {"workspace_switch:", nullptr, nullptr, nullptr},
      {"scenario_switch:", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    shell::RecordingShell shell;
    app::handle_menu_event(shell, nullptr, c.id);
    const auto sent = shell.emitted();
    if (c.event == nullptr) {
      EXPECT_TRUE(sent.empty()) << c.id;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.id;
    EXPECT_EQ(sent[0].event, c.event) << c.id;
    EXPECT_EQ(sent[0].payload, c.payload) << c.id;

    UnreachableShell unreachable;
    LogCapture log;
    app::handle_menu_event(unreachable, nullptr, c.id);
    EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{c.failure}) << c.id;
  }
}

TEST_F(TrayTest, ASwitcherClickSwitchesOnceAndARefusalIsLoggedAndSentToThePages) {
  // The one listener of the program: both menus hear every click.
  shell_.set_menu_handler([this](std::string_view id) {
    tray_.handle_menu_event(id);
    app::handle_menu_event(shell_, state_, id);
  });
  const auto refusals = [&] {
    std::vector<std::string> payloads;
    for (const auto& e : shell_.emitted())
      if (e.event == "workspace:switch-failed") payloads.push_back(e.payload);
    return payloads;
  };
  LogCapture log;
  shell_.click("workspace_switch:no-such-workspace");
  ASSERT_TRUE(log.wait_for(spdlog::level::err, "Failed to switch workspace from native menu: "));
  ASSERT_TRUE(eventually([&] { return !refusals().empty(); }));
  // Time for a second delivery to have shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto errors = log.find(spdlog::level::err, "Failed to switch workspace from native menu: ");
  ASSERT_EQ(errors.size(), 1u);
  const std::string message =
      errors[0].substr(std::string("Failed to switch workspace from native menu: ").size());
  EXPECT_EQ(refusals(), std::vector<std::string>{nlohmann::json(message).dump()});

  ASSERT_TRUE(state_->create_workspace("Staging"));
  std::string staging;
  for (const auto& w : state_->workspaces())
    if (w.name == "Staging") staging = w.id;
  shell_.click("workspace_switch:" + staging);
  EXPECT_TRUE(eventually([&] { return state_->active_workspace_id() == staging; }));
}

}  // namespace
}  // namespace corvane::app::tray
