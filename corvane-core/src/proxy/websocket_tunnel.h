#pragma once
// WebSocket tunnels after a 101 answer: telling a WebSocket upgrade from any other, reading the
// negotiated permessage-deflate parameters, and starting the tunnel task.

#include <memory>
#include <optional>
#include <string>

#include "http/headers.h"
#include "proxy/fd_budget.h"
#include "proxy/upgrade.h"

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

// Registers the tunnel task (kind Upgrade): it waits for both hand-overs, pumps both directions,
// records the tunnel's close on the exchange and gives the slot back when it ends. Frames are not
// captured yet: the bytes pass as they come, as in any other upgraded tunnel.
void spawn_websocket_tunnel(std::shared_ptr<state::AppState> state, std::string request_id,
                            PendingUpgrade client, PendingUpgrade upstream,
                            std::optional<PermessageDeflate> deflate, TunnelSlot slot);

}  // namespace corvane::proxy::websocket_tunnel
