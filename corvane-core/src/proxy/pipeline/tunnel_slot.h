#pragma once
// Admission of a long-lived tunnel (raw CONNECT, intercepted CONNECT, upgraded exchange): each holds
// a slot of the tunnel budget for as long as it lives.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/response.h"
#include "proxy/server/fd_budget.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

// A slot, or the 503 plain-text answer "Proxy tunnel limit reached ({capacity} concurrent tunnels)"
// when every slot is held. A refusal is logged at warn at most once per throttle interval, the next
// line telling how many were held back. `target` names the tunnel in that line only. Never waits,
// and never closes another tunnel: inside an intercepted tunnel that could be its own carrier.
std::expected<TunnelSlot, Response> acquire_tunnel_slot(TunnelBudget& budget, std::string_view target);
std::expected<TunnelSlot, Response> acquire_tunnel_slot(const state::AppState& state,
                                                        std::string_view target);

// For a tunnel whose far end is dialled first: a claim (see TunnelClaim), waiting while the seat
// past the capacity is busy, at most the tunnel limits' seat wait; then the 503 above, logged as
// above. Abandoning the wait holds nothing.
boost::asio::awaitable<std::expected<TunnelClaim, Response>> claim_tunnel_slot(TunnelBudget& budget,
                                                                               std::string target);

}  // namespace corvane::proxy::pipeline
