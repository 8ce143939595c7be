// The proxy's run: start, stop, the run guard, the claims and the certificate server's handle.
// Starts and stops serialise on the start/stop lock, held across their waits; the claims are
// compare-and-set flags that never wait.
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
#include "platform/process_facts.h"
#include "proxy/clients/client_identifier.h"
#include "proxy/mitm/handler.h"
#include "proxy/server/client_connection.h"
#include "proxy/server/machinery.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/server.h"
#include "proxy/server/tasks.h"
#include "proxy/upstream/pool.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"

namespace corvane::state {

namespace asio = boost::asio;
using error::ProxyError;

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

bool AppStateProxy::try_claim_proxy() {
  bool expected = false;
  return fields().proxy_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}
bool AppStateProxy::try_claim_cert_server() {
  bool expected = false;
  return fields().cert_server_claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}
void AppStateProxy::release_proxy_claim() {
  fields().proxy_claimed.store(false, std::memory_order_release);
}
void AppStateProxy::release_cert_server_claim() {
  fields().cert_server_claimed.store(false, std::memory_order_release);
}

bool AppStateProxy::is_shutting_down() const {
  return fields().shutting_down.load(std::memory_order_acquire);
}
void AppStateProxy::set_shutting_down() {
  fields().shutting_down.store(true, std::memory_order_release);
}

void AppStateProxy::set_connection_executor(std::function<asio::any_io_executor()> next) {
  fields().proxy_run.connection_executor = std::move(next);
}

void AppStateProxy::set_session_executor(std::function<asio::any_io_executor()> next) {
  fields().proxy_run.session_executor = std::move(next);
}

const std::function<asio::any_io_executor()>& AppStateProxy::session_executor() const {
  return fields().proxy_run.session_executor;
}

models::ProxyStatus AppStateProxy::proxy_status() const {
  // Lock order: running, port, allow-LAN.
  models::ProxyStatus status;
  status.is_running = app().proxy_running();
  status.port = app().proxy_port();
  status.allow_lan = app().allow_lan();
  return status;
}

void AppStateProxy::emit_proxy_status() const {
  app().events().emit_with("proxy:status", [this] { return proxy_status(); });
  if (EventSink* sink = app().events().sink()) sink->proxy_status_changed();
}

bool AppStateProxy::may_configure_system_proxy(bool requested) const {
  if (!requested) return false;
  if (system_proxy_control()) return true;
  spdlog::info("Starting the proxy without the system proxy: this process never changes it");
  return false;
}

void AppStateSettings::set_allow_lan(bool on) {
  store_allow_lan(on);
  app().save_proxy_settings_to_file();
  spdlog::info("Allow LAN access set to: {}", on);
}

std::expected<void, ProxyError> AppStateSettings::set_proxy_port(uint16_t port) {
  // Never waits: the window's main thread calls this. A start or stop under way counts as running,
  // so the port cannot change under a run that is binding or draining.
  const auto permit = fields().proxy_start_stop_lock->try_acquire();
  if (!permit || proxy_running())
    return std::unexpected(ProxyError::invalid_input("Cannot change port while proxy is running"));
  if (auto valid = error::validation::validate_port(port); !valid) return std::unexpected(valid.error());
  store_proxy_port(port);
  app().save_proxy_settings_to_file();
  app().emit_proxy_status();
  spdlog::info("Proxy port set to: {}", port);
  return {};
}

void AppStateProxy::register_proxy_lifecycle(const proxy::ShutdownSender& shutdown,
                                             std::shared_ptr<proxy::JoinableTask> accept_loop) {
  std::optional<ProxyLifecycle> old;
  {
    std::lock_guard lock(fields().proxy_run.lifecycle_mu);
    old = std::exchange(fields().proxy_run.lifecycle, ProxyLifecycle{shutdown, std::move(accept_loop)});
  }
  if (old && !old->accept_loop->finished()) {
    spdlog::warn("Replacing an unfinished proxy lifecycle; aborting the old accept loop");
    old->shutdown.send();
    old->accept_loop->abort();
  }
}

asio::awaitable<std::expected<uint16_t, ProxyError>> AppStateProxy::start_proxy_internal(
    uint16_t port, bool configure_system_proxy) {
  auto locking = hold_proxy_start_stop();
  network::SemaphorePermit permit = co_await std::move(locking);
  if (!try_claim_proxy()) co_return std::unexpected(ProxyError::already_running());
  // Every failure below gives the claim back.
  struct ClaimRelease {
    AppState* app;
    bool keep = false;
    ~ClaimRelease() {
      if (!keep) app->release_proxy_claim();
    }
  } claim{&app()};
  if (app().proxy_running()) co_return std::unexpected(ProxyError::already_running());
  if (port != 0)
    if (auto valid = error::validation::validate_port(port); !valid) co_return std::unexpected(valid.error());
  const bool configure = may_configure_system_proxy(configure_system_proxy);
  const bool lan = app().allow_lan();

  std::shared_ptr<AppState> self = app().shared_from_this();
  const auto services = proxy::make_proxy_services(self, proxy::process_os_lookup());
  auto run_start = std::make_shared<RunStart>(app().executor());
  // Local clients are named after the process behind their socket.
  auto connections = std::make_shared<proxy::ProxyConnectionHandler>(
      services, nullptr, proxy::process_client_identifier(platform::make_process_facts()));
  // The run opens its CA (made on first use) before it accepts anything.
  connections->open_interception_at_run_start(
      [services, run_start,
       dir = app().data_dir()]() -> std::expected<std::shared_ptr<proxy::Interception>, ProxyError> {
        auto opened = certs::CertificateManager::open(dir);
        if (!opened) {
          run_start->failure = ProxyError::certificate_error(opened.error().full_text());
          return std::unexpected(*run_start->failure);
        }
        return proxy::mitm::make_interception(services, std::move(*opened));
      });
  proxy::ProxyServerServices server_services{app().executor(),
                                             proxy::task_registry(app()),
                                             proxy::tunnel_budget(app()),
                                             std::move(connections),
                                             [this] { return app().proxy_running(); },
                                             nullptr,
                                             fields().proxy_run.connection_executor,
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
  app().store_proxy_port(bound);
  app().health_monitor().proxy_intent(true, configure);
  app().set_proxy_running(true);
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
      app().executor(), proxy::run_listener_task(std::move(server), std::move(*listener), std::move(receiver),
                                                 [end = std::move(end)]() mutable { end.reset(); }));
  register_proxy_lifecycle(shutdown, accept_loop);
  claim.keep = true;  // the run guard gives it back
  // The caller learns whether the run began: one whose CA cannot be opened has ended by now, logged
  // "Proxy server error", cleared the running flag and reported the status.
  auto telling = run_start->outcome();
  if (co_await std::move(telling) != RunStart::Listening) {
    app().health_monitor().proxy_intent(false, false);
    auto failure = accept_loop->failure();
    co_return std::unexpected(run_start->failure
                                  ? *run_start->failure
                                  : ProxyError::internal(failure.value_or("the proxy run ended")));
  }
  if (configure)
    asio::co_spawn(app().executor(), configure_system_proxy_task(self, fields().pool, bound), asio::detached);
  emit_proxy_status();
  co_return bound;
}

asio::awaitable<void> AppStateProxy::drain_and_stop_proxy(std::chrono::nanoseconds drain_timeout) {
  auto locking = hold_proxy_start_stop();
  network::SemaphorePermit permit = co_await std::move(locking);
  app().health_monitor().proxy_intent(false, false);
  const auto deadline = std::chrono::steady_clock::now() + drain_timeout;
  app().set_proxy_running(false);
  std::optional<ProxyLifecycle> lifecycle;
  {
    std::lock_guard lock(fields().proxy_run.lifecycle_mu);
    lifecycle = std::exchange(fields().proxy_run.lifecycle, std::nullopt);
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
  const auto& registry = proxy::task_registry(app());
  if (!registry.is_empty()) {
    auto draining = registry.drain_with_timeout(remaining);
    if (!co_await std::move(draining))
      spdlog::warn("Proxy drain timed out after {}; aborting remaining tasks",
                   proxy::format_duration(drain_timeout));
  }
  // The system proxy's reset runs its commands; it waits on the pool, not on a runtime thread.
  const bool emit = !lifecycle || !confirmed;
  auto finishing = base::run_blocking(fields().pool, [this, emit] {
    finish_proxy_stop(emit);
    return true;
  });
  co_await std::move(finishing);
}

void AppStateProxy::finish_proxy_stop(bool emit_status) {
  proxy::connection_pool(app())->clear();
  app().upstream_trust().clear();
  proxy::task_registry(app()).abort_all();
  shutdown_cert_server();
  reset_system_proxy_if_configured();
  if (emit_status) emit_proxy_status();
}

std::optional<uint16_t> AppStateProxy::get_cert_server_port() const {
  std::shared_lock lock(fields().proxy_run.cert_server_port_mu);
  return fields().proxy_run.cert_server_port;
}

void AppStateProxy::set_cert_server_started(uint16_t port, std::function<void()> shutdown) {
  {
    std::unique_lock lock(fields().proxy_run.cert_server_port_mu);
    fields().proxy_run.cert_server_port = port;
  }
  std::lock_guard lock(fields().proxy_run.cert_server_shutdown_mu);
  fields().proxy_run.cert_server_shutdown = std::move(shutdown);
}

void AppStateProxy::shutdown_cert_server() {
  std::function<void()> stop;
  {
    std::lock_guard lock(fields().proxy_run.cert_server_shutdown_mu);
    stop = std::exchange(fields().proxy_run.cert_server_shutdown, nullptr);
  }
  if (stop) stop();
  bool was_running = false;
  {
    std::unique_lock lock(fields().proxy_run.cert_server_port_mu);
    was_running = fields().proxy_run.cert_server_port.has_value();
    fields().proxy_run.cert_server_port.reset();
  }
  // The claim is the running server's only when one ran: a stop with no server must not free the
  // claim of a start under way or of a CA change, which then would no longer exclude each other.
  if (was_running || stop) release_cert_server_claim();
}

}  // namespace corvane::state
