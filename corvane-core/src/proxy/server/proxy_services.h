#pragma once
// What the proxy port's exchanges use of the application state, put together once per proxy run:
// the upstream layer over the state's pool, connect coordinator, dialer and settings generation,
// and the raw dial of CONNECT tunnels.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "network/connect.h"
#include "network/pool_key.h"
#include "proxy/upstream/connect.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy {

namespace pipeline {
class ScriptRuns;
}

struct ProxyServices {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<upstream::UpstreamServices> upstream;
  network::connect::ConnectEnv connect_env;
  // Where script rules run; null runs them on the rule engine's script runner.
  std::shared_ptr<const pipeline::ScriptRuns> script_runs;
};

// `os_lookup` must outlive the services (one serves the whole process).
std::shared_ptr<const ProxyServices> make_proxy_services(std::shared_ptr<state::AppState> state,
                                                         network::os_lookup::OsLookup& os_lookup);

// The process's operating-system resolver front.
network::os_lookup::OsLookup& process_os_lookup();

// A dial under the current network settings, holding a connect permit of `key` while it runs.
boost::asio::awaitable<network::ConnectResult> dial_via_state(const ProxyServices& services,
                                                              const network::PoolKey& key, std::string host,
                                                              std::uint16_t port);

}  // namespace corvane::proxy
