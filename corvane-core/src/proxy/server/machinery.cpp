// The proxy's machinery for the life of the engine: pool, task registry and tunnel budget.

#include "proxy/server/machinery.h"

#include "base/limits.h"
#include "state/app_state_services.h"

namespace corvane::proxy {

Machinery::Machinery(const boost::asio::any_io_executor& executor, const base::Clock& clock)
    : connection_pool(pool::ConnectionPool::create(base::kUpstreamLimits.pool_idle_timeout,
                                                   base::kUpstreamLimits.max_pool_idle_per_key_count,
                                                   executor, clock)),
      task_registry(executor),
      tunnel_budget(TunnelBudget::from_process_limits()) {}

void Machinery::network_changed() {
  connection_pool->clear();
}

Machinery& machinery(const state::AppState& state) {
  // Only make_proxy_machinery makes the state's machinery, so what it holds is always a Machinery.
  return static_cast<Machinery&>(state::part_of<state::AppStateServices>(state).proxy_machinery());
}

}  // namespace corvane::proxy

namespace corvane::state {

std::unique_ptr<ProxyMachinery> make_proxy_machinery(const boost::asio::any_io_executor& executor,
                                                     const base::Clock& clock) {
  return std::make_unique<proxy::Machinery>(executor, clock);
}

}  // namespace corvane::state
