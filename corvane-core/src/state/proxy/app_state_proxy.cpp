// The proxy's run as the state keeps it: the claims, the status, the port, the certificate
// server's handle, and the start and stop that go to the run (boot/proxy_run.cpp). The claims are
// compare-and-set flags that never wait.
#include <spdlog/spdlog.h>

#include <boost/asio/awaitable.hpp>

#include "error/validation.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"

namespace corvane::state {

namespace asio = boost::asio;
using error::ProxyError;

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

const std::function<asio::any_io_executor()>& AppStateProxy::connection_executor() const {
  return fields().proxy_run.connection_executor;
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

asio::awaitable<std::expected<uint16_t, ProxyError>> AppStateProxy::start_proxy_internal(
    uint16_t port, bool configure_system_proxy) {
  return fields().proxy_runner->start(port, configure_system_proxy);
}

asio::awaitable<void> AppStateProxy::drain_and_stop_proxy(std::chrono::nanoseconds drain_timeout) {
  return fields().proxy_runner->drain_and_stop(drain_timeout);
}

void AppStateProxy::finish_proxy_stop(bool emit_status) {
  fields().proxy_runner->finish_stop(emit_status);
}

ProxyRun& AppStateProxy::proxy_run() const {
  return *fields().proxy_runner;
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
