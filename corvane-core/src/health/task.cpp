// The health task: a pass of checks at start and every 30 seconds, its alerts and its events.

#include "health/task.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/clock.h"
#include "base/run_blocking.h"
#include "health/monitor.h"
#include "health/notifications.h"
#include "network/config.h"
#include "network/local_ip.h"
#include "platform/command_runner.h"
#include "platform/system_proxy.h"
#include "state/app_state.h"
#include "state/events.h"

namespace corvane::health {

namespace asio = boost::asio;

namespace {
namespace pass {

// A probe's "all is well" turned into a check's "problem".
std::optional<bool> problem_unless(const std::optional<bool>& fine) {
  if (!fine) return std::nullopt;
  return !*fine;
}

int64_t wall_ms(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// One pass; false when the task should end.
asio::awaitable<bool> run_pass(const std::shared_ptr<state::AppState>& app, const TaskOptions& options) {
  HealthMonitor& monitor = app->health_monitor();
  probes::Inputs inputs;
  uint64_t generation = 0;
  bool intent_running = false;
  monitor.with_runtime([&](Runtime& rt) {
    generation = rt.generation;
    inputs.settings = rt.settings;
    intent_running = rt.intent_running;
    inputs.intent_system_proxy = rt.intent_system_proxy;
    // Lock order: the monitor's, then the proxy's running flag and port.
    inputs.proxy_running = app->proxy_running();
    inputs.port = app->proxy_port();
  });
  inputs.accept_proxy_protocol = app->network_config()->accept_proxy_protocol;
  inputs.token = monitor.probe_token();
  if (!inputs.settings.enabled) co_return true;

  auto probing = options.probe(inputs);
  const probes::Results results = co_await std::move(probing);
  Observations seen;
  if (intent_running) seen.checks.push_back({!inputs.proxy_running, HealthKind::ProxyStopped});
  if (inputs.proxy_running) {
    seen.checks.push_back({problem_unless(results.listener), HealthKind::ProxyUnresponsive});
    if (inputs.intent_system_proxy)
      seen.checks.push_back({problem_unless(results.system_proxy), HealthKind::SystemProxyChanged});
  }
  if (inputs.settings.internet_unreachable)
    seen.checks.push_back({problem_unless(results.internet), HealthKind::InternetUnreachable});
  if (!results.default_route && inputs.settings.network_changed)
    seen.checks.push_back({std::nullopt, HealthKind::NetworkChanged});
  if (inputs.settings.local_ip_changed) {
    auto looking = base::run_blocking(app->blocking_pool(), options.local_ip);
    seen.local_ip = co_await std::move(looking);
  }
  seen.default_route = results.default_route;

  if (app->is_shutting_down()) co_return false;
  const base::Clock& clock = app->clock();
  const Instant now{clock.monotonic_now(), wall_ms(clock)};
  auto produced = monitor.with_runtime([&](Runtime& rt) { return rt.apply(generation, seen, now); });
  if (produced) {
    for (auto& [event, due] : *produced) {
      if (!due) continue;
      auto delivering = notifications::deliver(app, generation, std::move(event));
      auto delivered = co_await std::move(delivering);
      if (!delivered) spdlog::warn("Network health notification task failed: {}", delivered.error());
    }
  }
  // Also after a pass thrown away: the snapshot may have moved on without it.
  app->events().emit_with("health:changed", [&monitor] { return monitor.snapshot(); });
  co_return true;
}

// Until `interval` has passed on `clock` or the wake fires. Runs on a strand, so a wake's timer
// cancel is never lost between the check and the wait.
asio::awaitable<void> wait_for_next(const std::shared_ptr<Wake>& wake, const base::Clock& clock,
                                    std::chrono::milliseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto poke = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
  // A manual clock's move ends the timer's wait too, so the deadline is checked against it again.
  base::ClockSubscription moved = clock.subscribe(poke);
  const base::MonoTime deadline = clock.monotonic_now() + interval;
  if (wake->arm(poke)) co_return;
  // Also when the frame is destroyed unresumed (its runtime gone): no later wake may reach the timer.
  struct Disarm {
    Wake& wake;
    ~Disarm() { wake.disarm(); }
  } disarm{*wake};
  while (!wake->take()) {
    const base::MonoTime now = clock.monotonic_now();
    if (now >= deadline) break;
    timer->expires_after(deadline - now);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace pass
}  // namespace

asio::awaitable<void> run(std::weak_ptr<state::AppState> weak, TaskOptions options) {
  std::shared_ptr<Wake> wake;
  const base::Clock* clock = nullptr;
  {
    auto app = weak.lock();
    if (!app) co_return;
    wake = app->health_monitor().wake();
    clock = &app->clock();
  }
  // The first pass runs at once: a wake given before the start is already served.
  wake->take();
  for (;;) {
    {
      auto app = weak.lock();
      if (!app || app->is_shutting_down()) co_return;
      try {
        auto passing = pass::run_pass(app, options);
        if (!co_await std::move(passing)) co_return;
      } catch (const std::exception& e) {
        spdlog::warn("Network health check failed: {}", e.what());
      }
    }
    auto waiting = pass::wait_for_next(wake, *clock, options.interval);
    co_await std::move(waiting);
  }
}

void HealthMonitor::start(const std::shared_ptr<state::AppState>& app) {
  TaskOptions options;
  options.interval = timing_.pass_interval;
  start(app, std::move(options));
}

void HealthMonitor::start(const std::shared_ptr<state::AppState>& app, TaskOptions options) {
  if (started_.exchange(true)) {
    spdlog::debug("The health task already runs");
    return;
  }
  set_system_proxy_supported(app->system_proxy()->system_proxy_supported());
  if (!options.probe) {
    auto env = std::make_shared<probes::Environment>();
    env->runner = platform::make_command_runner();
    env->pool = &app->blocking_pool();
    options.probe = [env = std::shared_ptr<const probes::Environment>(std::move(env))](
                        probes::Inputs inputs) { return probes::collect(std::move(inputs), env); };
  }
  if (!options.local_ip) options.local_ip = [] { return network::local_ip::local_ip(); };
  asio::co_spawn(asio::make_strand(app->executor()), run(app, std::move(options)), asio::detached);
}

}  // namespace corvane::health
