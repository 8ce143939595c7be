// Binding the proxy port and the accept loop that admits client connections.

#include "proxy/server/server.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <random>
#include <variant>

#include "base/clock.h"
#include "base/log_throttle.h"
#include "proxy/server/log.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The default opens nothing and succeeds, so a handler that shares nothing between its connections
// need not override it.
asio::awaitable<std::expected<void, error::ProxyError>> ConnectionHandler::start_run() {
  co_return std::expected<void, error::ProxyError>{};
}

AcceptFailure classify_accept_failure(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  // Comparing with errc conditions matches by meaning, not by raw number, so the platform's own
  // codes are recognised. A code in neither list falls through to Other.
  if (error == errc::connection_aborted || error == errc::operation_would_block ||
      error == errc::resource_unavailable_try_again || error == errc::interrupted)
    return AcceptFailure::Transient;
  // A connection that could not be accepted for want of a descriptor stays queued, so the listener
  // remains ready and an immediate retry would fail again in a tight loop. That is why these are
  // kept apart from the transient errors.
  if (error == errc::not_enough_memory || error == errc::too_many_files_open_in_system ||
      error == errc::too_many_files_open || error == errc::no_buffer_space)
    return AcceptFailure::ResourceExhausted;
  return AcceptFailure::Other;
}

asio::ip::address canonical_peer_ip(const tcp::endpoint& peer) {
  const asio::ip::address address = peer.address();
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    // Asio compares the scope id along with the bytes, so a link-local peer would otherwise differ
    // from the same address without a scope.
    return asio::ip::address_v6(v6.to_bytes());  // without the scope id
  }
  return address;
}

ProxyServer ProxyServer::with_shutdown(uint16_t port, bool allow_lan, ProxyServerServices services,
                                       ShutdownSender shutdown) {
  // Both choices are IPv4, so the server gets no IPv6 listener. No socket is opened until bind().
  const auto host = allow_lan ? asio::ip::address_v4::any() : asio::ip::address_v4::loopback();
  return ProxyServer(tcp::endpoint(host, port), std::move(services), std::move(shutdown));
}

std::expected<std::unique_ptr<Acceptor>, boost::system::error_code> ProxyServer::bind() const {
  auto listener = bind_tcp_acceptor(services_.executor, address_);
  if (!listener) return listener;
  if (server_logger()->should_log(spdlog::level::info)) {
    // Asked of the socket because address_ still says 0 when the system chose the port.
    const auto local = (*listener)->local_endpoint();
    if (!local) return std::unexpected(local.error());
    server_logger()->info("Proxy server bound to {}", endpoint_text(*local));
  }
  return listener;
}

namespace {

using AcceptOutcome = std::expected<AcceptedSocket, boost::system::error_code>;

// The next connection or the shutdown signal, whichever comes first. The operand order is drawn at
// random each time, so when both are ready neither always wins.
asio::awaitable<std::variant<AcceptOutcome, std::monostate>> accept_or_shutdown(
    Acceptor& listener, const ShutdownReceiver& shutdown) {
  // Drawn before the first suspension and not touched afterwards, so it does not matter if the
  // coroutine resumes on another thread.
  thread_local std::minstd_rand coin{std::random_device{}()};
  if (coin() & 1) co_return co_await (listener.accept() || shutdown.wait());
  // With the operands swapped, index 0 is the shutdown and index 1 the accept. The results are
  // mapped back so the caller sees one layout: 0 for an accept outcome, 1 for shutdown.
  auto flipped = co_await (shutdown.wait() || listener.accept());
  if (flipped.index() == 0) co_return std::monostate{};
  co_return std::move(std::get<1>(flipped));
}

// Takes both arguments by value so that the task's own frame keeps the handler alive and owns the
// connection after the accept loop has moved on.
asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionHandler> handler,
                                       AcceptedConnection connection) {
  co_await handler->serve(std::move(connection));
}

// An Asio socket keeps its executor for life, so the descriptor is released from the old socket
// and assigned to a new one. Whichever step fails, the descriptor ends up closed and the caller
// has nothing to clean up.
std::expected<asio::ip::tcp::socket, boost::system::error_code> rehome(
    asio::ip::tcp::socket socket, const asio::ip::tcp& protocol, const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  const auto fd = socket.release(ec);
  if (ec) return std::unexpected(ec);
  asio::ip::tcp::socket moved(executor);
  moved.assign(protocol, fd, ec);
  // After release() no socket owns the descriptor, so it has to be closed by hand or it would
  // leak. Had release() itself failed, the old socket would still own it and close it on return.
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return moved;
}

}  // namespace

// g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong allocator
// and warns falsely at the end of this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<void, error::ProxyError>> ProxyServer::run_with_listener_until_shutdown(
    ProxyServer server, std::unique_ptr<Acceptor> listener, ShutdownReceiver shutdown) {
  // Refers into the by-value parameter, which lives in this coroutine's frame for the whole run.
  const ProxyServerServices& services = server.services_;
  // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto starting = services.handler->start_run();
  if (auto started = co_await std::move(starting); !started)
    co_return std::unexpected(std::move(started.error()));
  if (server_logger()->should_log(spdlog::level::info)) {
    const auto local = listener->local_endpoint();
    if (!local) co_return std::unexpected(error::ProxyError::from_io(local.error()));
    server_logger()->info("Proxy server listening on {}", endpoint_text(*local));
  }
  if (services.on_listening) services.on_listening();

  const base::Clock& clock = services.clock != nullptr ? *services.clock : base::real_clock();
  base::LogThrottle peer_refusals(kWarningInterval, clock);
  base::LogThrottle exhaustion_warnings(kWarningInterval, clock);
  CancellationToken run_token;
  // Closes the listening socket and cancels every connection's token, also when the task is aborted.
  struct EndOfRun {
    // The body runs before the members are destroyed, so the listener closes first and the
    // connections are cancelled after it.
    ~EndOfRun() { listener.close(); }
    Acceptor& listener;
    CancelOnDrop cancel;
  } end_of_run{*listener, CancelOnDrop(run_token)};
  asio::steady_timer backoff(co_await asio::this_coro::executor);

  for (;;) {
    auto event = co_await accept_or_shutdown(*listener, shutdown);
    // An aborted task sees both waits end at once; that is neither a stop signal nor an accept failure.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (event.index() == 1) {
      server_logger()->info("Proxy server shutting down");
      break;
    }
    AcceptOutcome& accepted = std::get<0>(event);
    if (!accepted) {
      const boost::system::error_code& error = accepted.error();
      // Inside the switch, `continue` goes straight back to accepting, while `break` leaves only
      // the switch and reaches the pause below.
      switch (classify_accept_failure(error)) {
        case AcceptFailure::Transient:
          server_logger()->debug("Accept failed transiently: {}", error.message());
          continue;
        case AcceptFailure::ResourceExhausted:
          // With a 100 ms pause per failure, a lasting shortage could fail about 100 times in the
          // 10 s interval; the throttle folds these into one line with a count.
          if (const auto suppressed = exhaustion_warnings.allow())
            server_logger()->warn(
                "Out of file descriptors or buffers while accepting ({}); backing off for {}. {} tunnel(s) "
                "of {} in "
                "use{}",
                error.message(), format_duration(kAcceptBackoff), services.tunnel_budget->in_flight(),
                services.tunnel_budget->capacity(), base::suppressed_note(*suppressed));
          break;
        case AcceptFailure::Other:
          server_logger()->error("Failed to accept connection: {}", error.message());
          break;
      }
      // A plain pause: the shutdown signal is noticed when the next wait begins.
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(asio::use_awaitable);
      continue;
    }

    boost::system::error_code ignored;
    // A stop clears the flag before it signals, so a connection can still arrive in between. It is
    // turned away, and the loop goes on until the signal itself ends it.
    if (!services.is_running()) {
      server_logger()->info("Server stopping, rejecting new connection from {}",
                            endpoint_text(accepted->peer));
      accepted->socket.close(ignored);
      continue;
    }
    // Taken before the socket is moved or a task spawned; any `continue` below destroys the permit
    // and so gives the unit back.
    auto permit = server.limiter_->try_acquire(accepted->peer.address());
    if (!permit) {
      if (const auto suppressed = peer_refusals.allow())
        server_logger()->warn("Rejecting connection from {}: per-peer cap of {} reached{}",
                              endpoint_text(accepted->peer), server.limiter_->cap(),
                              base::suppressed_note(*suppressed));
      accepted->socket.close(ignored);
      continue;
    }
    std::optional<asio::any_io_executor> placed;
    if (services.connection_executor) {
      // The socket moves to the connection's own loop, so its readiness is watched there too.
      placed = services.connection_executor();
      if (auto moved = rehome(std::move(accepted->socket), accepted->peer.protocol(), *placed)) {
        accepted->socket = std::move(*moved);
      } else {
        // No close is needed here: rehome took the socket over and has already closed it.
        server_logger()->warn("Cannot move the connection from {} to its event loop: {}",
                              endpoint_text(accepted->peer), moved.error().message());
        continue;
      }
    }
    // Only builds the coroutine, moving socket and permit into its frame; the body starts once the
    // registry spawns it.
    auto connection =
        serve_connection(services.handler, AcceptedConnection{std::move(accepted->socket), accepted->peer,
                                                              std::move(*permit), run_token.child()});
    // Must be the executor the socket was just assigned to, so that the task and its socket share
    // one loop.
    if (placed)
      services.registry.spawn_on(*placed, ProxyTaskKind::Connection, std::move(connection));
    else
      services.registry.spawn(ProxyTaskKind::Connection, std::move(connection));
  }
  // Connection tasks are not awaited here; leaving the scope cancels their tokens through
  // end_of_run.
  co_return std::expected<void, error::ProxyError>{};
}
#pragma GCC diagnostic pop

asio::awaitable<void> run_listener_task(ProxyServer server, std::unique_ptr<Acceptor> listener,
                                        ShutdownReceiver shutdown, std::function<void()> on_end) {
  // Declared before the run is awaited, so it is destroyed after the run's frame: on_end finds the
  // listener already closed, even when an abort leaves by exception.
  struct RunGuard {
    ~RunGuard() {
      if (on_end) on_end();
    }
    std::function<void()> on_end;
  } guard{std::move(on_end)};
  const auto result = co_await ProxyServer::run_with_listener_until_shutdown(
      std::move(server), std::move(listener), std::move(shutdown));
  // Covers only errors the run returns; an abort's exception passes through without this line.
  if (!result) listener_logger()->error("Proxy server error: {}", result.error().user_text());
}

}  // namespace corvane::proxy
