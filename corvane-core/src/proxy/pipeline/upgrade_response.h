#pragma once
// The last step of an exchange whose origin switched protocols: the answer is recorded, the tunnel
// task started, and the answer returned for the client.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "http/response.h"
#include "models/exchange.h"
#include "proxy/tunnels/upgrade.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

// Applies the response delay, takes a tunnel slot (503 when none is free, with both upgrades
// dropped), picks a WebSocket or generic tunnel, turns the answer into a 200 without the upgrade
// headers for an HTTP/2 extended CONNECT (`ext_connect_protocol`), records it without a body, starts
// the tunnel and returns the answer with an empty body. It waits only during the delay.
boost::asio::awaitable<Response> finalize_upgrade_response(
    std::shared_ptr<state::AppState> state, std::string request_id, std::uint16_t status, HeaderList headers,
    std::vector<models::ToolName> response_tools, std::string_view url, std::uint64_t response_delay_ms,
    PendingUpgrade client_upgrade, PendingUpgrade upstream_upgrade,
    std::optional<std::string> ext_connect_protocol);

}  // namespace corvane::proxy::pipeline
