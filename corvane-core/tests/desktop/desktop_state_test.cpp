// Loading the desktop settings files, resetting them, and changing the marker shortcut.

#include "desktop/desktop_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/persistence/log.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::desktop {
namespace {

using global_shortcuts::ShortcutError;
using testing::file_text;
using testing::LogCapture;
using testing::put_file;
using testing::ScratchDir;

std::vector<std::string> corrupt_copies(const std::filesystem::path& dir, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(std::string(name) + ".corrupt-"))
      out.push_back(entry.path().filename().string());
  return out;
}

// The info and warn lines of the desktop state itself (the persistence layer has its own logger).
std::vector<std::string> notable(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines())
    if (line.level == spdlog::level::info || line.level == spdlog::level::warn) out.push_back(line.text);
  return out;
}

std::shared_ptr<DesktopApp> app_with(platform::ShortcutRegistrar* shortcuts) {
  auto app = std::make_shared<DesktopApp>();
  app->shortcuts = shortcuts;
  return app;
}

TEST(DesktopStateLoad, NoFilesFollowTheSystemLanguage) {
  struct Case {
    std::optional<std::string> os;
    Locale locale;
  };
  const Case cases[] = {
      {"fr_CA", Locale::French}, {"de_DE", Locale::English}, {std::nullopt, Locale::English}};
  for (const Case& c : cases) {
    ScratchDir dir;
    LogCapture logs;
    auto state = DesktopState::load(dir.path(), c.os);
    EXPECT_EQ(state->get_locale(), c.locale);
    EXPECT_EQ(state->get_theme_mode(), ThemeMode::System);
    EXPECT_TRUE(state->get_tray_icon_visible());
    EXPECT_EQ(state->get_marker_shortcut(),
              (MarkerShortcutState{true, "shift+alt+super+KeyM", "unavailable"}));
    EXPECT_EQ(state->window_geometry().size(), 0u);
    EXPECT_EQ(notable(logs),
              std::vector<std::string>{
                  fmt::format("No appearance settings on disk, using the OS locale ({})", c.locale.code())});
  }
}

TEST(DesktopStateLoad, AppearanceFileValuesAndTheirFallbacks) {
  struct Case {
    const char* file;
    Locale locale;
    ThemeMode theme;
    bool tray;
    std::vector<std::string> lines;
  };
  const std::string loaded =
      "Loaded appearance settings from config (tray_icon_visible: {}, language: {}, theme: {})";
  const Case cases[] = {
      {R"({"trayIconVisible":false,"language":"FR","themeMode":" dark "})",
       Locale::French,
       ThemeMode::Dark,
       false,
       {fmt::format(fmt::runtime(loaded), false, "fr", "dark")}},
      {R"({"language":"de-DE","themeMode":"sepia"})",
       Locale::French,
       ThemeMode::System,
       true,
       {"Persisted language `de-DE` is not supported, using the OS locale",
        "Persisted theme mode `sepia` is not supported, following macOS",
        fmt::format(fmt::runtime(loaded), true, "fr", "system")}},
      {R"({"language":null,"themeMode":null,"futureKey":[1]})",
       Locale::French,
       ThemeMode::System,
       true,
       {fmt::format(fmt::runtime(loaded), true, "fr", "system")}},
      {R"({"language":"en_GB","themeMode":"LIGHT"})",
       Locale::English,
       ThemeMode::Light,
       true,
       {fmt::format(fmt::runtime(loaded), true, "en", "light")}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    put_file(dir / "appearance_settings.json", c.file);
    LogCapture logs;
    auto state = DesktopState::load(dir.path(), "fr_FR");
    EXPECT_EQ(state->get_locale(), c.locale) << c.file;
    EXPECT_EQ(state->get_theme_mode(), c.theme) << c.file;
    EXPECT_EQ(state->get_tray_icon_visible(), c.tray) << c.file;
    EXPECT_EQ(notable(logs), c.lines) << c.file;
  }
}

TEST(DesktopStateLoad, UnreadableFilesAreSetAsideAndTheirGroupsKeepDefaults) {
  // Each file in turn: a repeated key and a value of the wrong type refuse the whole file.
  struct Case {
    const char* name;
    const char* bytes;
  };
  const Case cases[] = {
      {"appearance_settings.json", R"({"language":"fr","language":"en"})"},
      {"appearance_settings.json", R"({"trayIconVisible":"yes"})"},
      {"global_shortcuts.json", R"({"addMarker":{"enabled":1}})"},
      {"global_shortcuts.json", R"({"addMarker":{"enabled":false},"addMilestone":{"enabled":false}})"},
      {"window_geometry.json", R"({"main":{"width":900,"height":700,"y":4}})"},
      {"window_geometry.json", R"({"main":{"width":-1,"height":700,"x":0,"y":4}})"},
      {"window_geometry.json", R"({"main":{"width":900,"height":700,"x":0,"y":4,"x":5}})"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    put_file(dir / c.name, c.bytes);
    LogCapture layer(storage::persistence::logger(), spdlog::level::err);
    auto state = DesktopState::load(dir.path(), "fr");
    EXPECT_EQ(state->get_locale(), Locale::French) << c.bytes;
    EXPECT_TRUE(state->get_tray_icon_visible()) << c.bytes;
    EXPECT_EQ(state->get_marker_shortcut(),
              (MarkerShortcutState{true, "shift+alt+super+KeyM", "unavailable"}));
    EXPECT_EQ(state->window_geometry().size(), 0u);
    // Nothing the user wrote is lost: the file is moved aside whole.
    auto copies = corrupt_copies(dir.path(), c.name);
    ASSERT_EQ(copies.size(), 1u) << c.bytes;
    EXPECT_EQ(file_text(dir / copies[0]), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / c.name));
    EXPECT_EQ(layer.at(spdlog::level::err).size(), 1u) << c.bytes;
  }
}

TEST(DesktopStateLoad, MarkerShortcutFile) {
  struct Case {
    const char* file;
    MarkerShortcutState state;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {R"({"addMilestone":{"enabled":false,"accelerator":"ctrl+shift+F9"}})",
       {false, "shift+control+F9", "disabled"},
       {"Loaded the marker shortcut (enabled: false, shortcut: shift+control+F9)"}},
      {R"({"addMarker":{"enabled":false,"accelerator":"K"}})",
       {false, "shift+alt+super+KeyM", "disabled"},
       {"Saved marker shortcut `K` is not usable (A global shortcut needs at least 2 modifier keys); using "
        "the "
        "default",
        "Loaded the marker shortcut (enabled: false, shortcut: shift+alt+super+KeyM)"}},
      {R"({"addMarker":{}})",
       {true, "shift+alt+super+KeyM", "unavailable"},
       {"Loaded the marker shortcut (enabled: true, shortcut: shift+alt+super+KeyM)"}},
      {R"({"other":true})",
       {true, "shift+alt+super+KeyM", "unavailable"},
       {"Loaded the marker shortcut (enabled: true, shortcut: shift+alt+super+KeyM)"}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    put_file(dir / "appearance_settings.json", R"({"language":"en"})");
    put_file(dir / "global_shortcuts.json", c.file);
    LogCapture logs;
    auto state = DesktopState::load(dir.path(), std::nullopt);
    EXPECT_EQ(state->get_marker_shortcut(), c.state) << c.file;
    auto lines = notable(logs);
    lines.erase(lines.begin());  // the appearance line
    EXPECT_EQ(lines, c.lines) << c.file;
  }
}

TEST(DesktopStateLoad, WindowGeometryFileWithDefaults) {
  ScratchDir dir;
  put_file(dir / "window_geometry.json",
           R"({"main":{"width":1280,"height":800,"x":-20,"y":40,"maximized":true,"scaleFactor":2.0,"extra":1},
               "settings":{"width":600,"height":500,"x":10,"y":10}})");
  LogCapture logs;
  auto state = DesktopState::load(dir.path(), std::nullopt);
  using window_geometry::WindowGeometry;
  EXPECT_EQ(state->window_geometry().get("main"), (WindowGeometry{1280, 800, -20, 40, true, 2.0}));
  EXPECT_EQ(state->window_geometry().get("settings"), (WindowGeometry{600, 500, 10, 10, false, 1.0}));
  EXPECT_FALSE(state->window_geometry().dirty());
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Loaded geometry for 2 windows from config"));
  // The written form reads back to the same map.
  auto map = state->window_geometry().snapshot();
  EXPECT_EQ(window_geometry::read_geometry_file(window_geometry::write_geometry_file(map)), map);
}

TEST(DesktopStateReset, DeletesTheThreeFilesAndCombinesFailures) {
  ScratchDir dir;
  put_file(dir / "appearance_settings.json", R"({"language":"fr"})");
  put_file(dir / "window_geometry.json", R"({"main":{"width":900,"height":700,"x":0,"y":0}})");
  auto state = DesktopState::load(dir.path(), std::nullopt);
  ASSERT_EQ(state->window_geometry().size(), 1u);
  state->window_geometry().record("settings", {500, 400, 1, 1, false, 1.0});

  LogCapture logs;
  EXPECT_EQ(state->reset_persisted_data([] { return std::expected<void, std::string>{}; }),
            (std::expected<void, std::string>{}));
  EXPECT_FALSE(std::filesystem::exists(dir / "appearance_settings.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "window_geometry.json"));
  EXPECT_EQ(state->window_geometry().size(), 0u);
  EXPECT_FALSE(state->window_geometry().dirty());
  EXPECT_TRUE(logs.contains(spdlog::level::info,
                            "Reset the desktop app's appearance, shortcuts, and window positions"));
  // In memory the language stays until the next start.
  EXPECT_EQ(state->get_locale(), Locale::French);

  // A folder in a file's place cannot be unlinked; the other two are still deleted.
  put_file(dir / "appearance_settings.json", "{}");
  std::filesystem::create_directories(dir / "global_shortcuts.json" / "inside");
  put_file(dir / "window_geometry.json", "{}");
  const std::string desktop_failure =
      "Failed to remove: " + (dir / "global_shortcuts.json").string() + ": Is a directory";
  auto failed = state->reset_persisted_data([] { return std::expected<void, std::string>{}; });
  EXPECT_EQ(failed, std::unexpected(desktop_failure));
  EXPECT_FALSE(std::filesystem::exists(dir / "appearance_settings.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "window_geometry.json"));

  auto both = state->reset_persisted_data(
      [] { return std::expected<void, std::string>(std::unexpect, "engine reset failed"); });
  EXPECT_EQ(both, std::unexpected("engine reset failed; " + desktop_failure));
  std::filesystem::remove_all(dir / "global_shortcuts.json");
  EXPECT_EQ(state->reset_persisted_data(
                [] { return std::expected<void, std::string>(std::unexpect, "engine reset failed"); }),
            std::unexpected(std::string("engine reset failed")));
}

TEST(DesktopStateConnect, TheFirstAppStays) {
  ScratchDir dir;
  auto state = DesktopState::load(dir.path(), std::nullopt);
  platform::RecordingShortcutRegistrar first, second;
  state->connect(app_with(&first));
  LogCapture logs;
  state->connect(app_with(&second));
  EXPECT_TRUE(
      logs.contains(spdlog::level::warn, "The desktop state already drives an app; keeping the first one"));
  state->register_marker_shortcut();
  EXPECT_EQ(first.calls(), std::vector<std::string>{"register shift+alt+super+KeyM"});
  EXPECT_TRUE(second.calls().empty());
}

// A connected state with a recording registrar, capturing what it emits and how often the tray is rebuilt.
struct ShortcutFixture : ::testing::Test {
  ScratchDir dir;
  platform::RecordingShortcutRegistrar registrar;
  std::vector<nlohmann::json> emitted;
  int tray_rebuilds = 0;
  int markers_added = 0;
  std::shared_ptr<DesktopState> state;

  void start(std::optional<std::string> file = std::nullopt) {
    if (file) put_file(dir / "global_shortcuts.json", *file);
    state = DesktopState::load(dir.path(), std::nullopt);
    auto app = std::make_shared<DesktopApp>();
    app->shortcuts = &registrar;
    app->emit = [this](std::string_view event,
                       const nlohmann::json& payload) -> std::expected<void, std::string> {
      EXPECT_EQ(event, "marker-shortcut:updated");
      emitted.push_back(payload);
      return {};
    };
    app->rebuild_tray = [this] { ++tray_rebuilds; };
    app->add_marker = [this] { ++markers_added; };
    state->connect(app);
  }
  nlohmann::json saved() const { return nlohmann::json::parse(file_text(dir / "global_shortcuts.json")); }
};

TEST_F(ShortcutFixture, ChangingTheCombinationTakesTheNewOneBeforeReleasingTheOld) {
  start();
  state->register_marker_shortcut();
  ASSERT_TRUE(registrar.press("shift+alt+super+KeyM"));
  EXPECT_EQ(markers_added, 1);
  registrar.clear_calls();

  LogCapture layer(storage::persistence::logger(), spdlog::level::info);
  auto changed = state->set_marker_shortcut(true, "Ctrl+Alt+K");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (MarkerShortcutState{true, "control+alt+KeyK", "registered"}));
  EXPECT_EQ(registrar.calls(),
            (std::vector<std::string>{"register control+alt+KeyK", "unregister shift+alt+super+KeyM"}));
  ASSERT_TRUE(layer.wait_for(spdlog::level::info, "Saved global shortcuts to disk"));
  EXPECT_EQ(saved(),
            nlohmann::json::parse(R"({"addMarker":{"enabled":true,"accelerator":"control+alt+KeyK"}})"));
  EXPECT_EQ(emitted, std::vector<nlohmann::json>{nlohmann::json::parse(
                         R"({"enabled":true,"accelerator":"control+alt+KeyK",
                             "defaultAccelerator":"shift+alt+super+KeyM","registration":"registered"})")});
  EXPECT_EQ(tray_rebuilds, 1);
  EXPECT_TRUE(registrar.press("control+alt+KeyK"));
  EXPECT_FALSE(registrar.press("shift+alt+super+KeyM"));
  EXPECT_EQ(markers_added, 2);

  // The same setting again: nothing at the system, no file, still announced.
  registrar.clear_calls();
  std::filesystem::remove(dir / "global_shortcuts.json");
  ASSERT_TRUE(state->set_marker_shortcut(true, "alt+control+k"));
  EXPECT_TRUE(registrar.calls().empty());
  EXPECT_EQ(emitted.size(), 2u);
  // Disabling releases it and saves.
  auto disabled = state->set_marker_shortcut(false, "alt+control+k");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->registration, "disabled");
  EXPECT_EQ(registrar.calls(), std::vector<std::string>{"unregister control+alt+KeyK"});
  ASSERT_TRUE(layer.wait_for(spdlog::level::info, "Saved global shortcuts to disk", 2));
  // The unchanged setting saved nothing: its save would have been queued before this one.
  EXPECT_EQ(layer.find(spdlog::level::info, "Saved global shortcuts to disk").size(), 2u);
  EXPECT_EQ(saved(),
            nlohmann::json::parse(R"({"addMarker":{"enabled":false,"accelerator":"control+alt+KeyK"}})"));
}

TEST_F(ShortcutFixture, ARefusalKeepsTheOldRegistration) {
  start();
  state->register_marker_shortcut();
  registrar.clear_calls();
  registrar.refuse_register("control+alt+KeyK");
  LogCapture logs;
  auto refused = state->set_marker_shortcut(true, "ctrl+alt+k");
  EXPECT_EQ(refused, std::unexpected(ShortcutError{ShortcutError::Unavailable, {}}));
  EXPECT_EQ(registrar.calls(), std::vector<std::string>{"register control+alt+KeyK"});
  EXPECT_TRUE(logs.contains(
      spdlog::level::warn,
      "The OS refused the marker shortcut control+alt+KeyK: already grabbed by another client"));
  EXPECT_EQ(state->get_marker_shortcut(), (MarkerShortcutState{true, "shift+alt+super+KeyM", "registered"}));
  EXPECT_TRUE(registrar.press("shift+alt+super+KeyM"));
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(tray_rebuilds, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "global_shortcuts.json"));

  // The old one will not let go: the new one is released again and nothing changes.
  registrar.clear_calls();
  registrar.refuse_unregister("shift+alt+super+KeyM");
  auto stuck = state->set_marker_shortcut(true, "shift+ctrl+F2");
  EXPECT_EQ(stuck, std::unexpected(ShortcutError{ShortcutError::ReleaseFailed, {}}));
  EXPECT_EQ(registrar.calls(),
            (std::vector<std::string>{"register shift+control+F2", "unregister shift+alt+super+KeyM",
                                      "unregister shift+control+F2"}));
  EXPECT_EQ(state->get_marker_shortcut(), (MarkerShortcutState{true, "shift+alt+super+KeyM", "registered"}));
  EXPECT_FALSE(registrar.press("shift+control+F2"));
}

TEST_F(ShortcutFixture, AShortcutTheSystemRefusedAtStart) {
  start(R"({"addMilestone":{"enabled":true,"accelerator":"shift+ctrl+F3"}})");
  registrar.refuse_register("shift+control+F3");
  LogCapture logs;
  state->register_marker_shortcut();
  EXPECT_TRUE(logs.contains(
      spdlog::level::warn,
      "Could not register the marker shortcut shift+control+F3: already grabbed by another client"));
  EXPECT_EQ(state->get_marker_shortcut().registration, "unavailable");
  registrar.clear_calls();

  // Disabling it touches nothing at the system, and the file is rewritten under the current key.
  LogCapture layer(storage::persistence::logger(), spdlog::level::info);
  ASSERT_TRUE(state->set_marker_shortcut(false, "shift+ctrl+F3"));
  EXPECT_TRUE(registrar.calls().empty());
  ASSERT_TRUE(layer.wait_for(spdlog::level::info, "Saved global shortcuts to disk"));
  EXPECT_EQ(saved(),
            nlohmann::json::parse(R"({"addMarker":{"enabled":false,"accelerator":"shift+control+F3"}})"));
}

TEST(DesktopStateShortcut, RefusedBeforeTheAppAndForBadText) {
  ScratchDir dir;
  auto state = DesktopState::load(dir.path(), std::nullopt);
  EXPECT_EQ(state->set_marker_shortcut(true, "ctrl+alt+k"),
            std::unexpected(ShortcutError{ShortcutError::NotReady, {}}));
  LogCapture logs;
  state->register_marker_shortcut();
  EXPECT_TRUE(
      logs.contains(spdlog::level::warn, "Cannot register the marker shortcut before the app handle is set"));

  platform::RecordingShortcutRegistrar registrar;
  state->connect(app_with(&registrar));
  EXPECT_EQ(state->set_marker_shortcut(true, "ctrl+k").error().kind, ShortcutError::TooFewModifiers);
  EXPECT_TRUE(registrar.calls().empty());
}

}  // namespace
}  // namespace corvane::desktop
