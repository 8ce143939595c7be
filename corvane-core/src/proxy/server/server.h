#pragma once
// The proxy's front door: binds the listening socket and runs the accept loop, which admits client
// connections within the per-peer cap until the stop signal, and hands each one to the connection
// handler as a registered task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "base/limits.h"
#include "error/proxy_error.h"
#include "proxy/server/acceptor.h"
#include "proxy/server/cancellation.h"
#include "proxy/server/fd_budget.h"
#include "proxy/server/peer_limit.h"
#include "proxy/server/tasks.h"

namespace corvane::base {
class Clock;
}

namespace corvane::proxy {

// What the accept loop hands to one client connection; the connection task owns all of it.
struct AcceptedConnection {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;  // as the accept returned it, before any PROXY prelude
  PeerConnectionPermit permit;          // held for the connection's whole life
  CancellationToken cancel;             // a child of the run's token: cancelled when the run ends
};

// Serves admitted connections; the per-connection machinery plugs in here.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Opens what one run shares with all its connections (the certificate authority). An error ends
  // the run before any connection is accepted.
  virtual boost::asio::awaitable<std::expected<void, error::ProxyError>> start_run();
  virtual boost::asio::awaitable<void> serve(AcceptedConnection connection) = 0;
};

// What the server uses of the application state.
struct ProxyServerServices {
  boost::asio::any_io_executor executor;
  ProxyTaskRegistry registry;
  std::shared_ptr<TunnelBudget> tunnel_budget;
  std::shared_ptr<ConnectionHandler> handler;
  // The proxy's running flag; a stop clears it before it sends the shutdown signal.
  std::function<bool()> is_running;
  const base::Clock* clock = nullptr;  // for the warning throttles; null: the real clock
  // Where each accepted connection runs; empty: on `registry`'s runtime. The desktop hands the
  // connections out over its event loops in turn, so one connection's work stays on one thread.
  std::function<boost::asio::any_io_executor()> connection_executor = {};
  // Told once the run listens, what it shares opened; a run that cannot start ends instead.
  std::function<void()> on_listening = {};
};

enum class AcceptFailure {
  Transient,          // aborted handshake, would-block, interrupted: accept again at once
  ResourceExhausted,  // out of descriptors or buffers: back off, throttled warning
  Other,              // anything else: back off, logged every time
};

AcceptFailure classify_accept_failure(const boost::system::error_code& error);

// IPv4-mapped IPv6 addresses become IPv4; every other address is kept. Port and scope are dropped.
boost::asio::ip::address canonical_peer_ip(const boost::asio::ip::tcp::endpoint& peer);

class ProxyServer {
 public:
  static constexpr std::chrono::milliseconds kAcceptBackoff{100};
  static constexpr std::chrono::seconds kWarningInterval{10};

  // Listens on 127.0.0.1, or on every interface when remote devices are allowed; port 0 lets the
  // system choose.
  static ProxyServer with_shutdown(uint16_t port, bool allow_lan, ProxyServerServices services,
                                   ShutdownSender shutdown);

  const boost::asio::ip::tcp::endpoint& address() const { return address_; }
  ShutdownReceiver subscribe_shutdown() const { return shutdown_.subscribe(); }
  std::expected<std::unique_ptr<Acceptor>, boost::system::error_code> bind() const;

  // One run of the accept loop: ends with success on the shutdown signal, with an error when the
  // run cannot start. However it ends, every connection's token is cancelled and the listening
  // socket is closed.
  static boost::asio::awaitable<std::expected<void, error::ProxyError>> run_with_listener_until_shutdown(
      ProxyServer server, std::unique_ptr<Acceptor> listener, ShutdownReceiver shutdown);

 private:
  ProxyServer(boost::asio::ip::tcp::endpoint address, ProxyServerServices services, ShutdownSender shutdown)
      : address_(address),
        services_(std::move(services)),
        shutdown_(std::move(shutdown)),
        limiter_(
            std::make_shared<PeerConnectionLimiter>(base::kClientLimits.max_per_address_connection_count)) {}

  boost::asio::ip::tcp::endpoint address_;
  ProxyServerServices services_;
  ShutdownSender shutdown_;
  std::shared_ptr<PeerConnectionLimiter> limiter_;
};

// The listener task's body: one run, with its error logged. `on_end` runs last, however the task
// ends (the run guard: it clears the running flag and reports the proxy's status).
boost::asio::awaitable<void> run_listener_task(ProxyServer server, std::unique_ptr<Acceptor> listener,
                                               ShutdownReceiver shutdown, std::function<void()> on_end);

}  // namespace corvane::proxy
