#include "proxy/machinery.h"

#include <chrono>

#include "state/app_state.h"

namespace corvane::proxy {

namespace {

// An idle origin connection is kept this long, and at most this many per origin.
constexpr std::chrono::seconds kPoolIdleTimeout{90};
constexpr std::size_t kPoolMaxIdlePerKey = 8;

}  // namespace

Machinery::Machinery(const boost::asio::any_io_executor& executor, const base::Clock& clock)
    : connection_pool(pool::ConnectionPool::create(kPoolIdleTimeout, kPoolMaxIdlePerKey, executor, clock)),
      task_registry(executor),
      tunnel_budget(TunnelBudget::from_process_limits()) {}

void Machinery::network_changed() {
  connection_pool->clear();
}

Machinery& machinery(const state::AppState& state) {
  // Only this function makes the state's machinery, so what it holds is always a Machinery.
  return static_cast<Machinery&>(
      state.proxy_machinery([&] { return std::make_unique<Machinery>(state.executor(), state.clock()); }));
}

}  // namespace corvane::proxy
