#pragma once
// WebSocket tunnels after a 101 answer (or an HTTP/2 extended CONNECT for "websocket"): telling a
// WebSocket upgrade from any other, reading the negotiated permessage-deflate parameters, and the
// tunnel task, which forwards as the generic upgrade tunnel does and captures each direction's
// frames from the bytes it has forwarded.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/headers.h"
#include "proxy/server/fd_budget.h"
#include "proxy/tunnels/upgrade.h"
#include "proxy/tunnels/upgrade_tunnel.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::websocket_tunnel {

// The permessage-deflate parameters both ends agreed on (RFC 7692).
struct PermessageDeflate {
  bool server_no_context_takeover = false;
  bool client_no_context_takeover = false;
  bool operator==(const PermessageDeflate&) const = default;
};

// Some "upgrade" pair whose value, trimmed of white space, is "websocket" (ASCII case ignored).
bool is_websocket_upgrade(const HeaderList& headers);

// The first permessage-deflate offer of the answer's Sec-WebSocket-Extensions values, or none.
std::optional<PermessageDeflate> negotiated_permessage_deflate(const HeaderList& headers);

// The task body: the generic tunnel's hand-overs, directions, drain and totals, with each
// direction's frames recorded on the exchange (seq shared by both directions).
boost::asio::awaitable<void> run_websocket_tunnel(std::shared_ptr<state::AppState> state,
                                                  upgrade_tunnel::UpgradeTunnel tunnel,
                                                  std::optional<PermessageDeflate> deflate,
                                                  upgrade_tunnel::TunnelTimings timings = {});

// The capture of one direction: parses what was forwarded and records it; the first parse failure
// turns capture off for this direction only, while forwarding goes on.
std::unique_ptr<upgrade_tunnel::ChunkTap> pump_ws(std::shared_ptr<state::AppState> state,
                                                  std::string request_id, upgrade_tunnel::Direction direction,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> seq,
                                                  std::optional<PermessageDeflate> deflate);

// Registers the tunnel task (kind Upgrade) in the state's task registry, on the loop of `current`
// (the executor of the exchange that asked).
void spawn_websocket_tunnel(std::shared_ptr<state::AppState> state, std::string request_id,
                            PendingUpgrade client, PendingUpgrade upstream,
                            std::optional<PermessageDeflate> deflate, TunnelSlot slot,
                            const boost::asio::any_io_executor& current);

}  // namespace corvane::proxy::websocket_tunnel
