// The bodies of the network-health commands.

#include "commands/health.h"

#include "commands/blocking_job.h"
#include "desktop/notifications.h"
#include "health/monitor.h"
#include "platform/notifier.h"
#include "state/app_state_services.h"
#include "state/events.h"

namespace corvane::commands::health {

namespace {

state::AppStateServices& services(const State& state) {
  return state::part_of<state::AppStateServices>(*state);
}

}  // namespace

namespace hm = corvane::health;

boost::asio::awaitable<std::expected<hm::HealthSnapshot, std::string>> set_health_settings(
    State state, hm::HealthSetting key, bool value) {
  auto work = [state, key, value] {
    return services(state).health_monitor().set_settings(services(state).data_dir(), key, value);
  };
  auto job = run_job(services(state).blocking_pool(), std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  services(state).events().emit("health:changed", **done);
  co_return std::move(**done);
}

boost::asio::awaitable<std::expected<void, std::string>> send_health_test_notification(
    State state, std::shared_ptr<platform::Notifier> notifier, desktop::Locale locale) {
  auto work = [state, notifier = std::move(notifier), locale] {
    return desktop::notifications::send_test_notification(
        *notifier, locale, services(state).health_monitor().snapshot().settings);
  };
  auto job = run_job(services(state).blocking_pool(), std::move(work));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

}  // namespace corvane::commands::health
