#pragma once
// The state's part for the proxy's run: start and stop, the claims that keep them one at a time,
// the certificate server, the TLS pass-through list and the system proxy ("proxy_state.json").

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/proxy_error.h"
#include "models/events.h"
#include "state/app_state_part.h"

namespace corvane::state {

class AppStateProxy : public AppStatePart<AppStateProxy> {
 public:
  // Certificate operations run one at a time, in arrival order; the lock is held across awaits and
  // is not re-entrant.
  boost::asio::awaitable<network::SemaphorePermit> hold_certificate_operation() const;
  boost::asio::awaitable<network::SemaphorePermit> hold_proxy_start_stop() const;

  // --- the proxy's run ---
  // Starts the listener on `port` (0: one the system chooses) and returns the bound port. The CA is
  // opened before the proxy counts as running, so a start never reports success for a proxy that
  // cannot serve. With `configure_system_proxy` (and system-proxy control on) the system proxy is
  // pointed at it shortly after. Fails with AlreadyRunning, InvalidPort, BindFailed or
  // CertificateError; a failed start leaves the proxy stopped and the claim free.
  boost::asio::awaitable<std::expected<uint16_t, error::ProxyError>> start_proxy_internal(
      uint16_t port, bool configure_system_proxy);
  // Stops the accept loop, lets the proxy's tasks finish within `drain_timeout`, then aborts what is
  // left, empties the pool and the trust verdicts, stops the certificate server and resets the
  // system proxy it set. Never fails.
  static constexpr std::chrono::seconds kStopDrainTimeout{3};
  boost::asio::awaitable<void> drain_and_stop_proxy(std::chrono::nanoseconds drain_timeout);
  // The end of every stop; blocks while the system proxy is reset.
  void finish_proxy_stop(bool emit_status);
  // The run that the three above go to; boot's own (boot/proxy_run.h).
  ProxyRun& proxy_run() const;
  models::ProxyStatus proxy_status() const;
  // "proxy:status" with the status, then the sink's proxy_status_changed.
  void emit_proxy_status() const;
  bool may_configure_system_proxy(bool requested) const;
  bool try_claim_proxy();
  bool try_claim_cert_server();
  void release_proxy_claim();
  void release_cert_server_claim();
  // Where the connections of the next start run (the desktop's event loops); empty: the runtime.
  void set_connection_executor(std::function<boost::asio::any_io_executor()> next);
  const std::function<boost::asio::any_io_executor()>& connection_executor() const;
  // Where the upstream HTTP/2 sessions of the next start run (a loop of their own); empty: on the
  // loop that dialled each.
  void set_session_executor(std::function<boost::asio::any_io_executor()> next);
  const std::function<boost::asio::any_io_executor()>& session_executor() const;
  // The certificate server's port while it runs, and its stop.
  std::optional<uint16_t> get_cert_server_port() const;
  void set_cert_server_started(uint16_t port, std::function<void()> shutdown);
  // Stops a running certificate server, clears the port and frees its claim; with no server running
  // the claim stays as it is (a start under way or a CA change holds it).
  void shutdown_cert_server();
  // Set once by the engine shutdown; work that would reach the user stops.
  bool is_shutting_down() const;
  void set_shutting_down();
  std::vector<std::string> get_tls_passthrough_hosts() const;
  // Replaces the list and saves the proxy settings; on an error the list in force stays.
  std::expected<std::vector<std::string>, error::ProxyError> set_tls_passthrough_hosts(
      const std::vector<std::string>& texts);
  // Allow-LAN, port and pass-through list read together, saved in the background.
  void save_proxy_settings_to_file() const;

  // --- the system proxy ("proxy_state.json") ---
  // Whether this run may configure and reset the system proxy; the boot sets it first.
  bool system_proxy_control() const;
  void set_system_proxy_control(bool on);
  // Writes "proxy_state.json" now; a failure is logged at error level and otherwise ignored.
  static void save_proxy_state_to_file(const std::filesystem::path& data_dir, bool configured);
  // Record that this process pointed the system proxy at itself, or put it back; the flag changes
  // once the file call has returned.
  void mark_proxy_configured();
  void mark_proxy_reset();
  bool proxy_configured() const;
  // With system-proxy control on and "proxy_state.json" saying configured: turns the system proxy
  // off, and on success records it as reset. Blocks while the system's tools run.
  void reset_system_proxy_if_configured();
  // At boot, after the start-up load: a system proxy a crashed run left pointing here is reset.
  void cleanup_stale_proxy_on_startup();
};

}  // namespace corvane::state
