#pragma once
// What the proxy keeps for the life of the engine, held by the state (state/proxy_machinery.h):
// one pool of idle origin connections, one registry of the tasks it spawns and one tunnel budget,
// shared by every connection of every proxy run on that state.

#include <atomic>
#include <chrono>
#include <memory>

#include "base/limits.h"
#include "proxy/server/fd_budget.h"
#include "proxy/server/tasks.h"
#include "proxy/upstream/pool.h"
#include "state/proxy_machinery.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy {

struct Machinery final : state::ProxyMachinery {
  Machinery(const boost::asio::any_io_executor& executor, const base::Clock& clock);

  void network_changed() override;

  std::shared_ptr<pool::ConnectionPool> connection_pool;
  ProxyTaskRegistry task_registry;
  std::shared_ptr<TunnelBudget> tunnel_budget;
  // How long an upgraded tunnel may forward nothing either way before it is closed; read as each
  // tunnel starts, so a test may shorten it while the proxy runs.
  std::atomic<std::chrono::steady_clock::duration> upgrade_idle_timeout{
      base::kTunnelLimits.upgrade_idle_timeout};
  // The same for a raw CONNECT tunnel.
  std::atomic<std::chrono::steady_clock::duration> raw_idle_timeout{base::kTunnelLimits.raw_idle_timeout};
};

// The state's machinery, made with the state.
Machinery& machinery(const state::AppState& state);

inline const std::shared_ptr<pool::ConnectionPool>& connection_pool(const state::AppState& state) {
  return machinery(state).connection_pool;
}
inline const ProxyTaskRegistry& task_registry(const state::AppState& state) {
  return machinery(state).task_registry;
}
inline const std::shared_ptr<TunnelBudget>& tunnel_budget(const state::AppState& state) {
  return machinery(state).tunnel_budget;
}

}  // namespace corvane::proxy
