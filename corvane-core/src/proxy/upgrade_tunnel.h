#pragma once
// The generic tunnel of an upgraded exchange (101 to any protocol): once both connections have been
// handed over, bytes are copied both ways untouched and the tunnel's totals are recorded on the
// exchange when it closes.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "proxy/fd_budget.h"
#include "proxy/tunnel.h"
#include "proxy/upgrade.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::upgrade_tunnel {

struct UpgradeTunnel {
  std::string request_id;
  PendingUpgrade client;    // resolves once the 101 has been written to the client
  PendingUpgrade upstream;  // resolves with the origin's connection after its 101
  TunnelSlot slot;          // given back when the tunnel ends, however it ends
};

// Told once, when both directions have ended, with what each direction carried.
using TunnelClosedSink = std::function<void(const std::string& request_id, const TunnelTotals& totals)>;

// The body of an upgrade tunnel task. Bytes the origin sent right behind its 101 reach the client
// first, and the client's early bytes reach the origin first. When either hand-over fails, both
// connections are dropped and nothing is recorded.
boost::asio::awaitable<void> run_upgrade_tunnel(UpgradeTunnel tunnel, TunnelClosedSink on_closed);

// The sink that records a tunnel's close on its exchange in the traffic store.
TunnelClosedSink record_on_exchange(std::shared_ptr<state::AppState> state);

// Registers the tunnel task (kind Upgrade) in the state's task registry; the tunnel's close is
// recorded on the exchange.
void spawn_upgrade_tunnel(std::shared_ptr<state::AppState> state, std::string request_id,
                          PendingUpgrade client, PendingUpgrade upstream, TunnelSlot slot);

}  // namespace corvane::proxy::upgrade_tunnel
