// Loading, resetting and changing the desktop state.

#include "desktop/desktop_state.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <vector>

#include "base/limits.h"

#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/save.h"

namespace corvane::desktop {

namespace persistence = storage::persistence;
using global_shortcuts::KeyCombination;
using global_shortcuts::ShortcutError;

// `defaultAccelerator` comes from the constant, not from this state, so it is the same whatever
// the user has chosen.
nlohmann::json MarkerShortcutState::to_json() const {
  nlohmann::ordered_json out;
  out["enabled"] = enabled;
  out["accelerator"] = accelerator;
  out["defaultAccelerator"] = global_shortcuts::kDefaultAccelerator;
  out["registration"] = registration;
  return nlohmann::json::parse(out.dump());
}

// What is missing keeps its default: "{}" gives the default config, and a marker object with just
// `enabled` false keeps the default accelerator. A wrong type fails the whole read. The
// accelerator is taken as text; load_global_shortcuts finds out whether it can be used.
std::expected<GlobalShortcutsConfig, std::string> read_global_shortcuts(std::string_view bytes) {
  auto value = persistence::parse_json_text_unique_keys(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("expected an object"));
  GlobalShortcutsConfig config;
  auto marker = value->find("addMarker");
  auto older = value->find("addMilestone");
  if (marker != value->end() && older != value->end())
    return std::unexpected(std::string("duplicate field `addMarker`"));
  // From here on `marker` stands for whichever of the two names was present, and end() means
  // neither was.
  if (marker == value->end()) marker = older;
  if (marker == value->end()) return config;
  if (!marker->is_object())
    return std::unexpected(std::string("invalid type for `addMarker`: expected an object"));
  if (auto enabled = marker->find("enabled"); enabled != marker->end()) {
    if (!enabled->is_boolean())
      return std::unexpected(std::string("invalid type for `enabled`: expected a boolean"));
    config.enabled = enabled->get<bool>();
  }
  if (auto accelerator = marker->find("accelerator"); accelerator != marker->end()) {
    if (!accelerator->is_string())
      return std::unexpected(std::string("invalid type for `accelerator`: expected a string"));
    config.accelerator = accelerator->get<std::string>();
  }
  return config;
}

// Writes the current key alone, so a file that was read through "addMilestone" holds "addMarker"
// after the next save.
std::string write_global_shortcuts(const GlobalShortcutsConfig& config) {
  nlohmann::ordered_json marker;
  marker["enabled"] = config.enabled;
  marker["accelerator"] = config.accelerator;
  nlohmann::ordered_json file;
  file["addMarker"] = std::move(marker);
  return file.dump(2);
}

DesktopState::DesktopState(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

// Each loader deals with its own failure, so one bad file leaves the other groups intact. No app
// is connected yet and the shortcut is not registered with the system; that takes connect() and
// then register_marker_shortcut().
std::shared_ptr<DesktopState> DesktopState::load(const std::filesystem::path& data_dir,
                                                 const std::optional<std::string>& os_language) {
  auto state = std::make_shared<DesktopState>(data_dir);
  state->load_appearance(os_language);
  state->load_global_shortcuts();
  state->load_window_geometry();
  return state;
}

// The language is the saved one when it is supported, else the system's, else English.
void DesktopState::load_appearance(const std::optional<std::string>& os_language) {
  Locale os_locale = Locale::English;
  if (os_language) os_locale = Locale::from_language_tag(*os_language).value_or(Locale::English);
  auto config = persistence::load_json_sync(data_dir_ / kAppearanceSettingsFile, read_appearance_settings);
  Locale locale = os_locale;
  if (config && config->language) {
    if (auto persisted = Locale::from_language_tag(*config->language))
      locale = *persisted;
    else
      spdlog::warn("Persisted language `{}` is not supported, using the OS locale", *config->language);
  }
  // Set before the early return below, so the system's language applies even without a readable
  // file. Theme and tray visibility then keep their member defaults.
  set_locale(locale);
  if (!config) {
    spdlog::info("No appearance settings on disk, using the OS locale ({})", locale.code());
    return;
  }
  ThemeMode theme = ThemeMode::System;
  // An unsupported tag costs the theme alone; the language and tray values from the same file
  // still apply.
  if (config->theme_mode) {
    if (auto persisted = ThemeMode::from_tag(*config->theme_mode))
      theme = *persisted;
    else
      spdlog::warn("Persisted theme mode `{}` is not supported, following macOS", *config->theme_mode);
  }
  set_theme_mode(theme);
  set_tray_icon_visible(config->tray_icon_visible);
  spdlog::info("Loaded appearance settings from config (tray_icon_visible: {}, language: {}, theme: {})",
               config->tray_icon_visible, locale.code(), theme.tag());
}

void DesktopState::load_global_shortcuts() {
  auto config = persistence::load_json_sync(data_dir_ / kGlobalShortcutsFile, read_global_shortcuts);
  // Without a usable file `marker_` keeps its initial value: the default combination, enabled and
  // not registered.
  if (!config) return;
  KeyCombination hotkey = global_shortcuts::default_combination();
  // An accelerator that does not parse replaces just the combination; the saved `enabled` flag
  // still counts, and the file is not rewritten here.
  if (auto parsed = global_shortcuts::parse_shortcut(config->accelerator))
    hotkey = *parsed;
  else
    spdlog::warn("Saved marker shortcut `{}` is not usable ({}); using the default", config->accelerator,
                 parsed.error().text());
  {
    std::unique_lock lock(marker_mu_);
    // Loaded as not registered, since the system has not been asked yet. The flag may become true
    // only once the registrar has accepted the combination.
    marker_ = {hotkey, config->enabled, false};
  }
  spdlog::info("Loaded the marker shortcut (enabled: {}, shortcut: {})", config->enabled,
               global_shortcuts::write_accelerator(hotkey));
}

void DesktopState::load_window_geometry() {
  auto geometries = persistence::load_json_sync(data_dir_ / window_geometry::kWindowGeometryFile,
                                                window_geometry::read_geometry_file);
  if (!geometries) return;
  // Counted before the move, which may leave the map empty.
  std::size_t count = geometries->size();
  geometry_.load_from(std::move(*geometries));
  spdlog::info("Loaded geometry for {} windows from config", count);
}

void DesktopState::connect(std::shared_ptr<DesktopApp> app) {
  std::lock_guard lock(app_mu_);
  if (app_) {
    spdlog::warn("The desktop state already drives an app; keeping the first one");
    return;
  }
  app_ = std::move(app);
}

// Hands out shared ownership, so callers use the app without holding `app_mu_`. As connect() never
// replaces the first app, a pointer taken here stays the current one.
std::shared_ptr<DesktopApp> DesktopState::app() const {
  std::lock_guard lock(app_mu_);
  return app_;
}

// Of the values in memory, this function itself drops just the geometry; appearance and marker
// shortcut keep theirs, although their files are deleted.
std::expected<void, std::string> DesktopState::reset_persisted_data(
    const std::function<std::expected<void, std::string>()>& reset_engine) {
  // With the map emptied, flush_window_geometry() on exit does not write the deleted file back,
  // unless geometry was recorded again in between.
  geometry_.clear();
  // A missing callback counts as success. The result is kept rather than returned at once, so the
  // files are deleted even when the engine's reset fails.
  auto engine = reset_engine ? reset_engine() : std::expected<void, std::string>{};

  std::vector<std::string> failures;
  for (std::string_view name :
       {kAppearanceSettingsFile, kGlobalShortcutsFile, window_geometry::kWindowGeometryFile})
    if (auto removed = persistence::remove_file_if_present(data_dir_ / name); !removed)
      failures.push_back(std::move(removed.error()));
  std::optional<std::string> desktop;
  if (!failures.empty())
    desktop = fmt::format("Failed to remove: {}", fmt::join(failures, ", "));
  else
    spdlog::info("Reset the desktop app's appearance, shortcuts, and window positions");

  if (engine && !desktop) return {};
  // With an engine error "busy" and two files that would not go, the text reads "busy; Failed to
  // remove: " followed by both errors, separated by a comma.
  if (!engine && desktop) return std::unexpected(fmt::format("{}; {}", engine.error(), *desktop));
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::unexpected(std::move(*desktop));
}

Locale DesktopState::get_locale() const {
  std::shared_lock lock(locale_mu_);
  return locale_;
}

ThemeMode DesktopState::get_theme_mode() const {
  std::shared_lock lock(theme_mu_);
  return theme_;
}

bool DesktopState::get_tray_icon_visible() const {
  std::shared_lock lock(tray_mu_);
  return tray_icon_visible_;
}

// The new value is stored and the old one compared under one exclusive lock, so when two threads
// set the same new value, one of them gets true.
bool DesktopState::set_locale(Locale locale) {
  std::unique_lock lock(locale_mu_);
  return std::exchange(locale_, locale) != locale;
}

bool DesktopState::set_theme_mode(ThemeMode theme) {
  std::unique_lock lock(theme_mu_);
  return std::exchange(theme_, theme) != theme;
}

bool DesktopState::set_tray_icon_visible(bool visible) {
  std::unique_lock lock(tray_mu_);
  return std::exchange(tray_icon_visible_, visible) != visible;
}

// The text is built on the calling thread, so a setter called after this returns does not alter
// what is saved. Each getter takes and drops its own lock; no two are held together.
void DesktopState::save_appearance_settings_to_file() const {
  std::string text = write_appearance_settings(get_tray_icon_visible(), get_locale(), get_theme_mode());
  persistence::save_json_async(data_dir_ / kAppearanceSettingsFile, std::move(text), "appearance settings",
                               [](const std::string& t) -> persistence::Serialized { return t; });
}

// Disabled wins over the `registered` flag, and enabled without a registration reads as
// "unavailable". Takes no lock itself: pass `marker_` with `marker_mu_` held, or a local copy.
MarkerShortcutState DesktopState::marker_state_of(const MarkerShortcut& marker) const {
  return {marker.enabled, global_shortcuts::write_accelerator(marker.hotkey),
          !marker.enabled     ? "disabled"
          : marker.registered ? "registered"
                              : "unavailable"};
}

MarkerShortcutState DesktopState::get_marker_shortcut() const {
  std::shared_lock lock(marker_mu_);
  return marker_state_of(marker_);
}

// Captures the app rather than `this`, so a press needs neither the state nor its locks.
std::function<void()> DesktopState::press_handler() const {
  // The handler outlives no app: it holds the app it was registered for.
  return [app = app()] {
    if (app && app->add_marker) app->add_marker();
  };
}

void DesktopState::register_marker_shortcut() {
  auto current_app = app();
  if (!current_app) {
    spdlog::warn("Cannot register the marker shortcut before the app handle is set");
    return;
  }
  // Held across the system call, so set_marker_shortcut() cannot change the combination between
  // the copy below and the flag set at the end. `marker_mu_` is held just for those two short
  // accesses, which keeps get_marker_shortcut() from waiting on the system.
  std::lock_guard update(marker_update_mu_);
  MarkerShortcut marker;
  {
    std::shared_lock lock(marker_mu_);
    marker = marker_;
  }
  // An existing registration makes a repeated call do nothing.
  if (!marker.enabled || marker.registered || !current_app->shortcuts) return;
  std::string accelerator = global_shortcuts::write_accelerator(marker.hotkey);
  // A refusal leaves `registered` false, so the state reads as "unavailable" and a later call can
  // try again.
  if (auto done = current_app->shortcuts->register_shortcut(accelerator, press_handler()); !done) {
    spdlog::warn("Could not register the marker shortcut {}: {}", accelerator, done.error());
    return;
  }
  std::unique_lock lock(marker_mu_);
  marker_.registered = true;
}

// Works in a fixed order: parse, take the new combination, release the old one, store, save,
// announce. An early return comes before the store, so `marker_` is unchanged and nothing is saved
// or sent.
std::expected<MarkerShortcutState, ShortcutError> DesktopState::set_marker_shortcut(
    bool enabled, std::string_view accelerator) {
  auto current_app = app();
  if (!current_app || !current_app->shortcuts)
    return std::unexpected(ShortcutError{ShortcutError::NotReady, {}});
  auto hotkey = global_shortcuts::parse_shortcut(accelerator);
  if (!hotkey) return std::unexpected(std::move(hotkey.error()));
  platform::ShortcutRegistrar& registrar = *current_app->shortcuts;

  MarkerShortcutState result;
  {
    std::lock_guard update(marker_update_mu_);
    MarkerShortcut old;
    {
      std::shared_lock lock(marker_mu_);
      old = marker_;
    }
    std::string old_text = global_shortcuts::write_accelerator(old.hotkey);
    std::string new_text = global_shortcuts::write_accelerator(*hotkey);
    bool same = old.hotkey == *hotkey;
    // With A registered, asking for B enabled takes B and releases A; A enabled again does
    // neither; disabled, with A or B, just releases A. With A enabled but refused earlier, asking
    // for A again takes it, so the same request doubles as a retry.
    bool take_new = enabled && !(old.registered && same);
    bool release_old = old.registered && !(enabled && same);

    // The new combination is taken before the old one is let go, so a refusal leaves the old one.
    if (take_new) {
      if (auto done = registrar.register_shortcut(new_text, press_handler()); !done) {
        spdlog::warn("The OS refused the marker shortcut {}: {}", new_text, done.error());
        return std::unexpected(ShortcutError{ShortcutError::Unavailable, {}});
      }
    }
    if (release_old) {
      // If the old combination cannot be released, the new one is given back, because `marker_`
      // still names the old one as registered. Failing to give it back is logged, and the caller
      // gets ReleaseFailed either way.
      if (auto done = registrar.unregister_shortcut(old_text); !done) {
        spdlog::warn("Could not release the previous marker shortcut {}: {}", old_text, done.error());
        if (take_new)
          if (auto undone = registrar.unregister_shortcut(new_text); !undone)
            spdlog::warn("Could not undo the marker shortcut {}: {}", new_text, undone.error());
        return std::unexpected(ShortcutError{ShortcutError::ReleaseFailed, {}});
      }
    }
    // Here `registered` equals `enabled`: an enabled combination was taken just now or already
    // held, and a disabled one has been released or was never held.
    MarkerShortcut updated{*hotkey, enabled, enabled};
    {
      std::unique_lock lock(marker_mu_);
      marker_ = updated;
    }
    // A retry that changes just the registration writes no file, as registration is not stored.
    // What is saved is the accelerator as write_accelerator() spells it, not the text passed in.
    if (old.enabled != enabled || !same)
      persistence::save_json_async(data_dir_ / kGlobalShortcutsFile, GlobalShortcutsConfig{enabled, new_text},
                                   "global shortcuts",
                                   [](const GlobalShortcutsConfig& c) -> persistence::Serialized {
                                     return write_global_shortcuts(c);
                                   });
    result = marker_state_of(updated);
    // Sent with `marker_update_mu_` still held, so events leave in the order the changes were
    // made. The hook must not call set_marker_shortcut() or register_marker_shortcut() on this
    // thread, as the mutex is not recursive. A failed event does not undo the change.
    if (current_app->emit)
      if (auto sent = current_app->emit("marker-shortcut:updated", result.to_json()); !sent)
        spdlog::warn("Failed to emit {}: {}", "marker-shortcut:updated", sent.error());
  }
  // Runs after the update lock is released, so the rebuild may call back into the marker methods.
  if (current_app->rebuild_tray) current_app->rebuild_tray();
  return result;
}

window_geometry::RestoredGeometry DesktopState::restore_window_geometry(platform::MonitorSource& monitors,
                                                                        std::string_view label) {
  // Stays empty when the monitors cannot be listed, and restore_geometry() is still called with
  // the empty list.
  std::vector<platform::MonitorRect> found;
  if (auto listed = monitors.monitors())
    found = std::move(*listed);
  else
    spdlog::warn("Could not enumerate monitors, restoring size only: {}", listed.error());
  return window_geometry::restore_geometry(geometry_.get(label), found);
}

void DesktopState::start_window_geometry_writer(GeometrySleep sleep) {
  // The first call wins; a later one returns at once and its `sleep` is dropped.
  if (writer_started_.exchange(true)) return;
  if (!sleep)
    sleep = [](std::chrono::milliseconds pause, std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any never;
      std::unique_lock lock(mu);
      // Nothing notifies the condition and the predicate is always false, so the wait ends on the
      // timeout or on a stop request. A plain sleep would hold up the join at shutdown for the
      // rest of the pause.
      never.wait_for(lock, stop, pause, [] { return false; });
    };
  // The thread uses `this` without owning it, which relies on `writer_` being destroyed, and so
  // joined, before the other members.
  writer_ = std::jthread([this, sleep = std::move(sleep)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      geometry_.wait_for_change(stop);
      if (stop.stop_requested()) return;
      // The pause gathers a burst: a window dragged through many positions ends in one save of the
      // latest map instead of one per step.
      sleep(base::kDesktopLimits.geometry_save_delay, stop);
      // A stop during the pause leaves the change unsaved here; flush_window_geometry() is what
      // writes it on exit.
      if (stop.stop_requested()) return;
      if (geometry_.take_dirty()) save_window_geometry_to_file();
    }
  });
}

void DesktopState::save_window_geometry_to_file() {
  auto map = geometry_.snapshot();
  // The size is read before the map is moved. Inside the call below, the order in which arguments
  // are evaluated is not fixed.
  std::string label = fmt::format("geometry for {} windows", map.size());
  persistence::save_json_async(data_dir_ / window_geometry::kWindowGeometryFile, std::move(map), label,
                               [](const window_geometry::GeometryMap& m) -> persistence::Serialized {
                                 return window_geometry::write_geometry_file(m);
                               });
}

// Writes on the calling thread rather than in the background, so the file has been written, or the
// failure logged, by the time this returns.
void DesktopState::flush_window_geometry() {
  // The result is ignored because the map is written whether or not it was marked as changed;
  // taking the mark means the writer need not save the same changes again.
  geometry_.take_dirty();
  auto map = geometry_.snapshot();
  // An empty map leaves any file on disk as it is.
  if (map.empty()) return;
  auto written =
      persistence::write_json_sync(data_dir_ / window_geometry::kWindowGeometryFile, map, "window geometry",
                                   [](const window_geometry::GeometryMap& m) -> persistence::Serialized {
                                     return window_geometry::write_geometry_file(m);
                                   });
  if (written)
    spdlog::info("Saved geometry for {} windows to disk", map.size());
  else
    spdlog::error("{}", written.error());
}

// Both pointers change under one lock. The getters return shared owners, so an updater or context
// already in use outlives its replacement here.
void DesktopState::set_updater(std::shared_ptr<updater::AppUpdater> updater,
                               std::shared_ptr<const updater::CheckContext> check) {
  std::lock_guard lock(updater_mu_);
  updater_ = std::move(updater);
  update_check_ = std::move(check);
}

std::shared_ptr<updater::AppUpdater> DesktopState::updater() const {
  std::lock_guard lock(updater_mu_);
  return updater_;
}

std::shared_ptr<const updater::CheckContext> DesktopState::update_check() const {
  std::lock_guard lock(updater_mu_);
  return update_check_;
}

}  // namespace corvane::desktop
