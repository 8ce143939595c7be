// The proxy's run: start, stop, the run guard and the system proxy's configuration after a start.
// Starts and stops serialise on the state's start/stop lock, held across their waits.

#include "boot/proxy_run.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_blocking.h"
#include "certs/manager.h"
#include "error/validation.h"
#include "health/monitor.h"
#include "network/fair_semaphore.h"
#include "platform/process_facts.h"
#include "platform/system_proxy.h"
#include "proxy/clients/client_identifier.h"
#include "proxy/mitm/handler.h"
#include "proxy/server/client_connection.h"
#include "proxy/server/machinery.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/server.h"
#include "proxy/server/tasks.h"
#include "proxy/upstream/pool.h"
#include "state/app_state.h"
#include "state/hosts/upstream_trust.h"

namespace corvane::boot {

namespace asio = boost::asio;
using error::ProxyError;
using state::AppState;

namespace {

constexpr std::chrono::milliseconds kSystemProxyDelay{100};
constexpr std::chrono::milliseconds kAbortGrace{100};

// Owned by the accept-loop task: however that task ends (its work done, a failure, an abort, even
// before it first ran), dropping this marks the proxy stopped.
class ProxyRunGuard {
 public:
  explicit ProxyRunGuard(std::shared_ptr<AppState> app) : app_(std::move(app)) {}
  ProxyRunGuard(const ProxyRunGuard&) = delete;
  ProxyRunGuard& operator=(const ProxyRunGuard&) = delete;
  ~ProxyRunGuard() {
    app_->set_proxy_running(false);
    app_->health_monitor().nudge();
    app_->release_proxy_claim();
    app_->emit_proxy_status();
  }

 private:
  std::shared_ptr<AppState> app_;
};

// How a run's start went, for the start operation that waits on it. The first word counts: a run
// that listened and ends later tells nothing more.
class RunStart {
 public:
  enum Outcome { Listening, Ended };
  explicit RunStart(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  void tell(Outcome outcome) { channel_.try_send(boost::system::error_code(), outcome == Listening); }
  asio::awaitable<Outcome> outcome() {
    auto [ec, listening] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec && listening ? Listening : Ended;
  }
  // Why the run could not start; written before it tells Ended.
  std::optional<ProxyError> failure;

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> channel_;
};

// Points the system proxy at the new listener. It takes the start/stop lock, so a stop during a
// slow configuration waits for it and then resets what it set, and two changes never interleave.
asio::awaitable<void> configure_system_proxy_task(std::shared_ptr<AppState> app, base::BlockingPool& pool,
                                                  uint16_t port) {
  asio::steady_timer delay(co_await asio::this_coro::executor, kSystemProxyDelay);
  co_await delay.async_wait(asio::use_awaitable);
  auto locking = app->hold_proxy_start_stop();
  network::SemaphorePermit permit = co_await std::move(locking);
  if (!app->proxy_running()) co_return;
  std::expected<void, std::string> configured;
  try {
    auto job =
        base::run_blocking(pool, [&app, port] { return app->system_proxy()->configure("127.0.0.1", port); });
    configured = co_await std::move(job);
  } catch (const std::exception& e) {
    spdlog::warn("System proxy configuration task failed: {}", e.what());
    co_return;
  }
  if (!configured) {
    spdlog::warn("Failed to configure system proxy: {}", configured.error());
    co_return;
  }
  spdlog::info("System proxy configured to 127.0.0.1:{}", port);
  app->mark_proxy_configured();
}

}  // namespace

void ProxyRunner::register_lifecycle(const proxy::ShutdownSender& shutdown,
                                     std::shared_ptr<proxy::JoinableTask> accept_loop) {
  std::optional<Lifecycle> old;
  {
    std::lock_guard lock(lifecycle_mu_);
    old = std::exchange(lifecycle_, Lifecycle{shutdown, std::move(accept_loop)});
  }
  if (old && !old->accept_loop->finished()) {
    spdlog::warn("Replacing an unfinished proxy lifecycle; aborting the old accept loop");
    old->shutdown.send();
    old->accept_loop->abort();
  }
}

asio::awaitable<std::expected<uint16_t, ProxyError>> ProxyRunner::start(uint16_t port,
                                                                        bool configure_system_proxy) {
  auto locking = app_.hold_proxy_start_stop();
  network::SemaphorePermit permit = co_await std::move(locking);
  if (!app_.try_claim_proxy()) co_return std::unexpected(ProxyError::already_running());
  // Every failure below gives the claim back.
  struct ClaimRelease {
    AppState* app;
    bool keep = false;
    ~ClaimRelease() {
      if (!keep) app->release_proxy_claim();
    }
  } claim{&app_};
  if (app_.proxy_running()) co_return std::unexpected(ProxyError::already_running());
  if (port != 0)
    if (auto valid = error::validation::validate_port(port); !valid) co_return std::unexpected(valid.error());
  const bool configure = app_.may_configure_system_proxy(configure_system_proxy);
  const bool lan = app_.allow_lan();

  std::shared_ptr<AppState> self = app_.shared_from_this();
  const auto services = proxy::make_proxy_services(self, proxy::process_os_lookup());
  auto run_start = std::make_shared<RunStart>(app_.executor());
  // Local clients are named after the process behind their socket.
  auto connections = std::make_shared<proxy::ProxyConnectionHandler>(
      services, nullptr, proxy::process_client_identifier(platform::make_process_facts()));
  // The run opens its CA (made on first use) before it accepts anything.
  connections->open_interception_at_run_start(
      [services, run_start,
       dir = app_.data_dir()]() -> std::expected<std::shared_ptr<proxy::Interception>, ProxyError> {
        auto opened = certs::CertificateManager::open(dir);
        if (!opened) {
          run_start->failure = ProxyError::certificate_error(opened.error().full_text());
          return std::unexpected(*run_start->failure);
        }
        return proxy::mitm::make_interception(services, std::move(*opened));
      });
  proxy::ProxyServerServices server_services{app_.executor(),
                                             proxy::task_registry(app_),
                                             proxy::tunnel_budget(app_),
                                             std::move(connections),
                                             [this] { return app_.proxy_running(); },
                                             nullptr,
                                             app_.connection_executor(),
                                             [run_start] { run_start->tell(RunStart::Listening); }};
  proxy::ShutdownSender shutdown;
  proxy::ProxyServer server =
      proxy::ProxyServer::with_shutdown(port, lan, std::move(server_services), shutdown);
  auto listener = server.bind();
  if (!listener) co_return std::unexpected(ProxyError::bind_failed(listener.error().message()));
  const auto local = (*listener)->local_endpoint();
  if (!local)
    co_return std::unexpected(
        ProxyError::bind_failed("Failed to read bound proxy address: " + local.error().message()));
  const uint16_t bound = local->port();
  auto receiver = server.subscribe_shutdown();
  app_.store_proxy_port(bound);
  app_.health_monitor().proxy_intent(true, configure);
  app_.set_proxy_running(true);
  // The guard lives in the task's end callback, so the task's frame owns it: it goes with the
  // frame however the task ends, and only then is a run that never listened reported.
  struct RunEnd {
    ~RunEnd() {
      guard.reset();
      start->tell(RunStart::Ended);
    }
    std::shared_ptr<ProxyRunGuard> guard;
    std::shared_ptr<RunStart> start;
  };
  auto end = std::make_shared<RunEnd>(std::make_shared<ProxyRunGuard>(self), run_start);
  auto accept_loop = proxy::JoinableTask::spawn(
      app_.executor(), proxy::run_listener_task(std::move(server), std::move(*listener), std::move(receiver),
                                                [end = std::move(end)]() mutable { end.reset(); }));
  register_lifecycle(shutdown, accept_loop);
  claim.keep = true;  // the run guard gives it back
  // The caller learns whether the run began: one whose CA cannot be opened has ended by now, logged
  // "Proxy server error", cleared the running flag and reported the status.
  auto telling = run_start->outcome();
  if (co_await std::move(telling) != RunStart::Listening) {
    app_.health_monitor().proxy_intent(false, false);
    auto failure = accept_loop->failure();
    co_return std::unexpected(run_start->failure
                                  ? *run_start->failure
                                  : ProxyError::internal(failure.value_or("the proxy run ended")));
  }
  if (configure)
    asio::co_spawn(app_.executor(), configure_system_proxy_task(self, app_.blocking_pool(), bound),
                   asio::detached);
  app_.emit_proxy_status();
  co_return bound;
}

asio::awaitable<void> ProxyRunner::drain_and_stop(std::chrono::nanoseconds drain_timeout) {
  auto locking = app_.hold_proxy_start_stop();
  network::SemaphorePermit permit = co_await std::move(locking);
  app_.health_monitor().proxy_intent(false, false);
  const auto deadline = std::chrono::steady_clock::now() + drain_timeout;
  app_.set_proxy_running(false);
  std::optional<Lifecycle> lifecycle;
  {
    std::lock_guard lock(lifecycle_mu_);
    lifecycle = std::exchange(lifecycle_, std::nullopt);
  }
  bool confirmed = true;
  if (lifecycle) {
    lifecycle->shutdown.send();
    auto waiting = lifecycle->accept_loop->wait_until(deadline);
    const bool ended = co_await std::move(waiting);
    if (ended) {
      if (auto failure = lifecycle->accept_loop->failure())
        spdlog::error("Proxy accept-loop task failed while stopping: {}", *failure);
    } else {
      spdlog::warn("Proxy accept loop timed out; aborting listener task");
      lifecycle->accept_loop->abort();
      auto grace = lifecycle->accept_loop->wait_until(std::chrono::steady_clock::now() + kAbortGrace);
      if (!co_await std::move(grace)) {
        spdlog::warn("Proxy accept loop did not confirm shutdown after being aborted");
        confirmed = false;
      }
    }
  }
  const auto now = std::chrono::steady_clock::now();
  const auto remaining = now < deadline ? deadline - now : std::chrono::steady_clock::duration::zero();
  const auto& registry = proxy::task_registry(app_);
  if (!registry.is_empty()) {
    auto draining = registry.drain_with_timeout(remaining);
    if (!co_await std::move(draining))
      spdlog::warn("Proxy drain timed out after {}; aborting remaining tasks",
                   proxy::format_duration(drain_timeout));
  }
  // The system proxy's reset runs its commands; it waits on the pool, not on a runtime thread.
  const bool emit = !lifecycle || !confirmed;
  auto finishing = base::run_blocking(app_.blocking_pool(), [this, emit] {
    finish_stop(emit);
    return true;
  });
  co_await std::move(finishing);
}

void ProxyRunner::finish_stop(bool emit_status) {
  proxy::connection_pool(app_)->clear();
  app_.upstream_trust().clear();
  proxy::task_registry(app_).abort_all();
  app_.shutdown_cert_server();
  app_.reset_system_proxy_if_configured();
  if (emit_status) app_.emit_proxy_status();
}

ProxyRunner& proxy_runner(const AppState& app) {
  // Only make_proxy_run makes the state's run, so what it holds is always a ProxyRunner.
  return static_cast<ProxyRunner&>(app.proxy_run());
}

}  // namespace corvane::boot

namespace corvane::state {

std::unique_ptr<ProxyRun> make_proxy_run(AppState& state) {
  return std::make_unique<boot::ProxyRunner>(state);
}

}  // namespace corvane::state
