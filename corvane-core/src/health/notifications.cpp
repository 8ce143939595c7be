// Handing a confirmed change to the user.

#include "health/notifications.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "base/run_blocking.h"
#include "health/monitor.h"
#include "state/app_state.h"
#include "state/events.h"

namespace corvane::health::notifications {

// Reads the generation, the shutdown flag and the settings in a single with_runtime call, and
// everything after it works on that copy of the settings. The Runtime is not held while the event
// is emitted or the desktop call blocks; it is entered again only to record a failed notification.
void deliver_blocking(const std::shared_ptr<state::AppState>& app, uint64_t generation,
                      const HealthEvent& event) {
  HealthMonitor& monitor = app->health_monitor();
  std::optional<HealthSettings> settings =
      monitor.with_runtime([&](Runtime& rt) -> std::optional<HealthSettings> {
        if (rt.generation != generation || app->is_shutting_down()) return std::nullopt;
        return rt.settings;
      });
  // Made stale by a start, a stop, a settings change or a reset: dropped without a word.
  if (!settings) return;
  if (!settings->enabled || !settings->watches(event.kind)) return;
  if (event.recovered && !settings->notify_recovery) return;

  const std::string_view kind = models::json_form::spelling(event.kind);
  state::Events& events = app->events();
  state::EventSink* sink = events.sink();
  // Without a sink there is nobody to emit to, so the change goes to the log alone and the
  // delivery failure flag stays as it was.
  if (sink == nullptr) {
    if (event.recovered)
      spdlog::info("Network health recovered (kind: {})", kind);
    else
      spdlog::warn("Network health problem (kind: {})", kind);
    return;
  }
  // Emitted before the desktop switch is looked at, so listeners get the event even when desktop
  // notifications are off.
  events.emit("health:alert", event);
  if (!settings->desktop_notifications) return;
  auto shown = sink->show_health_notification(event);
  if (shown) return;
  spdlog::warn("Could not deliver network health notification: {}", shown.error());
  // The raised revision marks the snapshot as changed. A later successful notification does not
  // clear the flag; only change_settings and reset do.
  monitor.with_runtime([](Runtime& rt) {
    rt.desktop_delivery_failed = true;
    ++rt.revision;
  });
}

boost::asio::awaitable<std::expected<void, std::string>> deliver(std::shared_ptr<state::AppState> app,
                                                                 uint64_t generation, HealthEvent event) {
  // Taken before app is moved into the job, because app is null from the next statement on.
  base::BlockingPool& pool = app->blocking_pool();
  auto job = [app = std::move(app), generation,
              event = std::move(event)]() -> std::expected<void, std::string> {
    try {
      deliver_blocking(app, generation, event);
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto delivering = base::run_blocking(pool, std::move(job));
  std::expected<void, std::string> delivered = co_await std::move(delivering);
  co_return delivered;
}

}  // namespace corvane::health::notifications
