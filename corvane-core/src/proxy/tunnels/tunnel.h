#pragma once
// The raw CONNECT tunnel: after the 200 answer, bytes are copied both ways between the client and
// the already dialled upstream connection, without being looked at.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/limits.h"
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

// How a tunnel's quiet is watched.
struct TunnelQuiet {
  // Told of every byte moved, for the budget's choice of the tunnel to close; may be null.
  TunnelActivity* activity = nullptr;
  // No byte either way for this long ends the tunnel; the largest duration never does.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::steady_clock::duration::max();
};

// Copies until both directions have ended. An end of stream from one side is passed on as a
// half-close (shutdown of the other side's sending direction), so an answer sent after the client
// finished sending still arrives; a read or write error ends both directions, and so does the idle
// limit of `quiet`. Both connections are closed on return. The client's early bytes reach the
// upstream first. The two directions share both streams, so the caller's executor must run one
// handler at a time: a strand, as every registered task has, or a single-threaded loop.
boost::asio::awaitable<TunnelTotals> tunnel_connection_with_stream(UpgradedConnection client,
                                                                   ByteStream upstream,
                                                                   TunnelQuiet quiet = {});

struct RawTunnel {
  PendingUpgrade client;                  // resolves once the 200 answer has been written
  boost::asio::ip::tcp::socket upstream;  // open
  std::string authority;                  // host:port, for log lines
  TunnelSlot slot;                        // given back when the task ends, however it ends
  std::shared_ptr<TunnelEvents> events;   // may be null
  // The budget's watch of the tunnel, so it can be closed for a newcomer when it is quiet longest;
  // may be null.
  std::unique_ptr<TunnelActivity> activity = nullptr;
  std::chrono::steady_clock::duration idle_timeout = base::kTunnelLimits.raw_idle_timeout;
};

// The body of a raw tunnel task.
boost::asio::awaitable<void> run_raw_tunnel(RawTunnel tunnel);

// Runs `spawn` (which registers a tunnel's task and returns its id) so that the tunnel's budget may
// abort that task to admit a newcomer; `activity` null: a plain spawn.
uint64_t spawn_closable(const ProxyTaskRegistry& registry, TunnelActivity* activity,
                        const std::function<uint64_t()>& spawn);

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
  // As a raw tunnel's: the client connection's bytes, encrypted, count as activity; may be null.
  std::unique_ptr<TunnelActivity> activity = nullptr;
};

// The body of an interception hand-off task.
boost::asio::awaitable<void> run_interception_handoff(InterceptedTunnel tunnel);

// Registers an interception hand-off task; returns its id.
// `current`: the executor of the connection that asked, whose loop the decrypted traffic runs on.
uint64_t spawn_interception_handoff(const ProxyTaskRegistry& registry, InterceptedTunnel tunnel,
                                    const boost::asio::any_io_executor& current);

}  // namespace corvane::proxy
