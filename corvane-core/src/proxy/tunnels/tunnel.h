#pragma once
// The raw CONNECT tunnel: after the 200 answer, bytes are copied both ways between the client and
// the already dialled upstream connection, without being looked at.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "proxy/server/fd_budget.h"
#include "proxy/tunnels/upgrade.h"

namespace corvane::proxy {

class ProxyTaskRegistry;

struct TunnelTotals {
  uint64_t client_to_server_bytes = 0;
  uint64_t server_to_client_bytes = 0;
};

struct TunnelClosed {
  std::string authority;
  TunnelTotals totals;
  std::chrono::steady_clock::duration open_for{};
};

// Where the end of a tunnel is accounted (traffic store, events); optional.
class TunnelEvents {
 public:
  virtual ~TunnelEvents() = default;
  virtual void tunnel_closed(const TunnelClosed& closed) = 0;
};

// Copies until both directions have ended. An end of stream from one side is passed on as a
// half-close (shutdown of the other side's sending direction), so an answer sent after the client
// finished sending still arrives; a read or write error ends both directions. Both connections
// are closed on return. The client's early bytes reach the upstream first. The two directions
// share both streams, so the caller's executor must run one handler at a time: a strand, as every
// registered task has, or a single-threaded loop.
boost::asio::awaitable<TunnelTotals> tunnel_connection_with_stream(UpgradedConnection client,
                                                                   ByteStream upstream);

struct RawTunnel {
  PendingUpgrade client;                  // resolves once the 200 answer has been written
  boost::asio::ip::tcp::socket upstream;  // open
  std::string authority;                  // host:port, for log lines
  TunnelSlot slot;                        // given back when the task ends, however it ends
  std::shared_ptr<TunnelEvents> events;   // may be null
};

// The body of a raw tunnel task.
boost::asio::awaitable<void> run_raw_tunnel(RawTunnel tunnel);

// Registers a raw tunnel task (an open-ended kind); returns its id.
// `current`: the executor of the connection that asked, whose loop the tunnel runs on.
uint64_t spawn_raw_tunnel(const ProxyTaskRegistry& registry, RawTunnel tunnel,
                          const boost::asio::any_io_executor& current);

// TLS interception of one CONNECT tunnel: given the handed-over client connection, it runs the
// whole intercepted tunnel and returns when it is over.
class InterceptionHandler {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  virtual ~InterceptionHandler() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> handle(const HeaderList& connect_headers,
                                                                          UpgradedConnection client,
                                                                          std::string host,
                                                                          uint16_t port) = 0;
};

struct InterceptedTunnel {
  PendingUpgrade client;
  std::string host;
  uint16_t port = 0;
  InterceptionHandler::HeaderList connect_headers;  // in wire order, duplicates kept
  std::unique_ptr<InterceptionHandler> handler;     // dropped when the task ends
  TunnelSlot slot;
};

// The body of an interception hand-off task.
boost::asio::awaitable<void> run_interception_handoff(InterceptedTunnel tunnel);

// Registers an interception hand-off task; returns its id.
// `current`: the executor of the connection that asked, whose loop the decrypted traffic runs on.
uint64_t spawn_interception_handoff(const ProxyTaskRegistry& registry, InterceptedTunnel tunnel,
                                    const boost::asio::any_io_executor& current);

}  // namespace corvane::proxy
