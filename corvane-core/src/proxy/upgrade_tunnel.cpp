#include "proxy/upgrade_tunnel.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/timestamp.h"
#include "proxy/machinery.h"
#include "proxy/tasks.h"
#include "state/app_state.h"
#include "state/traffic_store.h"

namespace corvane::proxy::upgrade_tunnel {

namespace asio = boost::asio;

asio::awaitable<void> run_upgrade_tunnel(UpgradeTunnel tunnel, TunnelClosedSink on_closed) {
  // Both hand-overs first: each connection task writes its side's answer before letting go.
  auto client = co_await tunnel.client.wait();
  auto upstream = co_await tunnel.upstream.wait();
  if (!client || !upstream) {
    spdlog::error("Upgrade failed for request {}: {}", tunnel.request_id,
                  !client ? client.error() : upstream.error());
    co_return;
  }
  TunnelTotals totals;
  if (!upstream->early_bytes.empty()) {
    auto [ec, n] = co_await asio::async_write(client->stream, asio::buffer(upstream->early_bytes),
                                              asio::as_tuple(asio::use_awaitable));
    totals.server_to_client_bytes = n;
    if (ec) {
      spdlog::debug("Upgrade tunnel for request {} ended before it started: {}", tunnel.request_id,
                    ec.message());
      co_return;
    }
  }
  const TunnelTotals pumped =
      co_await tunnel_connection_with_stream(std::move(*client), std::move(upstream->stream));
  totals.client_to_server_bytes += pumped.client_to_server_bytes;
  totals.server_to_client_bytes += pumped.server_to_client_bytes;
  spdlog::debug("Upgrade tunnel for request {} closed ({} bytes up, {} bytes down)", tunnel.request_id,
                totals.client_to_server_bytes, totals.server_to_client_bytes);
  if (on_closed) on_closed(tunnel.request_id, totals);
}

TunnelClosedSink record_on_exchange(std::shared_ptr<state::AppState> state) {
  return [state = std::move(state)](const std::string& id, const TunnelTotals& totals) {
    models::TunnelStats stats;
    stats.bytes_upstream = totals.client_to_server_bytes;
    stats.bytes_downstream = totals.server_to_client_bytes;
    stats.closed_at = base::Timestamp::now(state->clock());
    state->traffic().record_tunnel_closed(id, stats);
  };
}

void spawn_upgrade_tunnel(std::shared_ptr<state::AppState> state, std::string request_id,
                          PendingUpgrade client, PendingUpgrade upstream, TunnelSlot slot) {
  UpgradeTunnel tunnel{std::move(request_id), std::move(client), std::move(upstream), std::move(slot)};
  const proxy::ProxyTaskRegistry& registry = proxy::task_registry(*state);
  registry.spawn(ProxyTaskKind::Upgrade,
                 run_upgrade_tunnel(std::move(tunnel), record_on_exchange(std::move(state))));
}

}  // namespace corvane::proxy::upgrade_tunnel
