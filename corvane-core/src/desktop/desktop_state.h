#pragma once
// The desktop shell's own state beside the engine's: appearance, the marker shortcut and remembered
// window geometry, each loaded from its file in the data directory at start-up. Loading never fails:
// every problem falls back to that group's defaults with one log line.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/appearance.h"
#include "desktop/i18n.h"
#include "desktop/shortcut.h"
#include "desktop/window_geometry.h"
#include "platform/monitors.h"
#include "platform/shortcut_registrar.h"

namespace corvane::updater {
class AppUpdater;
struct CheckContext;
}  // namespace corvane::updater

namespace corvane::desktop {

inline constexpr std::string_view kGlobalShortcutsFile = "global_shortcuts.json";

// What the state acts on once the shell is up. Every member may be left empty in tests.
struct DesktopApp {
  platform::ShortcutRegistrar* shortcuts = nullptr;
  // Sends an event to every web view.
  std::function<std::expected<void, std::string>(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<void()> rebuild_tray;
  // What a press of the marker shortcut does.
  std::function<void()> add_marker;
  // Rebuilds the menus and the tray and re-titles the windows in the current language.
  std::function<void()> refresh_localized_ui;
  // Applies the theme to every open web-view window.
  std::function<void(ThemeMode)> refresh_window_appearance;
  // Shows or hides the tray icon, creating it when it does not exist yet.
  std::function<std::expected<void, std::string>(bool visible)> set_tray_visible;
};

struct MarkerShortcutState {
  bool enabled = true;
  std::string accelerator;
  std::string registration;  // "disabled", "registered" or "unavailable"
  nlohmann::json to_json() const;
  bool operator==(const MarkerShortcutState&) const = default;
};

struct GlobalShortcutsConfig {
  bool enabled = true;
  std::string accelerator{global_shortcuts::kDefaultAccelerator};
};
// "addMilestone" is read as "addMarker"; both at once, like any repeated key, refuse the file.
std::expected<GlobalShortcutsConfig, std::string> read_global_shortcuts(std::string_view bytes);
std::string write_global_shortcuts(const GlobalShortcutsConfig& config);

// How the geometry writer waits out its pause; returns early on a stop. Tests hold it to see bursts.
using GeometrySleep = std::function<void(std::chrono::milliseconds, std::stop_token)>;

class DesktopState {
 public:
  explicit DesktopState(std::filesystem::path data_dir);

  // `os_language` is the system's preferred language tag, when it has one.
  static std::shared_ptr<DesktopState> load(const std::filesystem::path& data_dir,
                                            const std::optional<std::string>& os_language);

  // The first app stays; a later one is dropped with a warning.
  void connect(std::shared_ptr<DesktopApp> app);

  // Forgets the geometry in memory, runs the engine's reset and deletes the three files (all
  // attempted); the texts of what failed, engine first.
  std::expected<void, std::string> reset_persisted_data(
      const std::function<std::expected<void, std::string>()>& reset_engine);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The connected app; none before connect().
  std::shared_ptr<DesktopApp> app() const;

  Locale get_locale() const;
  ThemeMode get_theme_mode() const;
  bool get_tray_icon_visible() const;
  // Each returns whether the value changed; nothing is saved here.
  bool set_locale(Locale locale);
  bool set_theme_mode(ThemeMode theme);
  bool set_tray_icon_visible(bool visible);
  // A background save of the current three values.
  void save_appearance_settings_to_file() const;

  MarkerShortcutState get_marker_shortcut() const;
  std::expected<MarkerShortcutState, global_shortcuts::ShortcutError> set_marker_shortcut(
      bool enabled, std::string_view accelerator);
  void register_marker_shortcut();

  window_geometry::WindowGeometryStore& window_geometry() { return geometry_; }
  // For a window about to be created; without monitors only the size comes back (one warning).
  window_geometry::RestoredGeometry restore_window_geometry(platform::MonitorSource& monitors,
                                                            std::string_view label);
  // Starts the writer once: after each change it pauses, then saves when anything changed meanwhile.
  void start_window_geometry_writer(GeometrySleep sleep = {});
  // A background save of the current map.
  void save_window_geometry_to_file();
  // On exit: writes the map at once unless it is empty.
  void flush_window_geometry();

  // The self-updater, built and connected by the desktop program (none in a state without it), and
  // what its checks need: the running version, the public key and the installer.
  void set_updater(std::shared_ptr<updater::AppUpdater> updater,
                   std::shared_ptr<const updater::CheckContext> check);
  std::shared_ptr<updater::AppUpdater> updater() const;
  std::shared_ptr<const updater::CheckContext> update_check() const;

 private:
  struct MarkerShortcut {
    global_shortcuts::KeyCombination hotkey = global_shortcuts::default_combination();
    bool enabled = true;
    bool registered = false;
  };

  MarkerShortcutState marker_state_of(const MarkerShortcut& marker) const;
  std::function<void()> press_handler() const;

  void load_appearance(const std::optional<std::string>& os_language);
  void load_global_shortcuts();
  void load_window_geometry();

  std::filesystem::path data_dir_;

  mutable std::mutex app_mu_;
  std::shared_ptr<DesktopApp> app_;

  mutable std::shared_mutex tray_mu_;
  bool tray_icon_visible_ = true;
  mutable std::shared_mutex locale_mu_;
  Locale locale_ = Locale::English;
  mutable std::shared_mutex theme_mu_;
  ThemeMode theme_ = ThemeMode::System;

  mutable std::shared_mutex marker_mu_;
  MarkerShortcut marker_;
  // Serialises register and set across their system calls; readers never wait for it.
  std::mutex marker_update_mu_;

  window_geometry::WindowGeometryStore geometry_;
  std::atomic<bool> writer_started_{false};

  mutable std::mutex updater_mu_;
  std::shared_ptr<updater::AppUpdater> updater_;
  std::shared_ptr<const updater::CheckContext> update_check_;
  // Last, so it stops and joins before the store it waits on goes.
  std::jthread writer_;
};

}  // namespace corvane::desktop
