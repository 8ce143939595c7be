// Putting together what a proxy run's exchanges use of the application state.

#include "proxy/server/proxy_services.h"

#include "base/blocking_pool.h"

#include <boost/asio/ip/address_v6.hpp>
#include "network/connect_coordinator.h"
#include "network/os_lookup.h"
#include "proxy/server/machinery.h"
#include "proxy/upstream/pool.h"
#include "state/app_state.h"
#include "state/hosts/upstream_trust.h"

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

// The host as a client names it, which the route is chosen on: the upstream layer carries an IPv6
// literal bare (for the TLS name and the Host header), while every URL and CONNECT writes it in
// brackets. So a plain request, a tunnel and an intercepted origin's own connections to one
// address all take one road ("[::1]" is no loopback name to the no-proxy test).
std::string as_client_names_it(std::string host) {
  if (host.empty() || host.front() == '[' || host.find(':') == std::string::npos) return host;
  boost::system::error_code not_v6;
  (void)asio::ip::make_address_v6(host, not_v6);
  if (not_v6) return host;
  return "[" + host + "]";
}

// The upstream layer's dials: a permit of the state's coordinator, then the settings' route.
class StateDialer final : public upstream::UpstreamDialer {
 public:
  StateDialer(std::shared_ptr<state::AppState> state, const network::connect::ConnectEnv& env)
      : state_(std::move(state)), env_(env) {}

  asio::awaitable<std::shared_ptr<void>> acquire_permit(const pool::PoolKey& key) override {
    auto permit = co_await state_->connect_coordinator()->acquire(key);
    co_return std::make_shared<network::ConnectPermit>(std::move(permit));
  }

  bool can_connect_now(const pool::PoolKey& key) override {
    return state_->connect_coordinator()->try_acquire(key).has_value();
  }

  asio::awaitable<std::expected<upstream::DialOutcome, upstream::DialFailure>> dial(
      std::string host, std::uint16_t port, const base::LogSpan* span) override {
    auto dialled = co_await network::connect::resolve_and_connect_via_state(
        state_->dialer_source(), env_, as_client_names_it(std::move(host)), port, span);
    co_return dialled;
  }

 private:
  std::shared_ptr<state::AppState> state_;
  network::connect::ConnectEnv env_;
};

}  // namespace

network::os_lookup::OsLookup& process_os_lookup() {
  static network::os_lookup::OsLookup lookup(base::blocking_pool());
  return lookup;
}

std::shared_ptr<const ProxyServices> make_proxy_services(std::shared_ptr<state::AppState> state,
                                                         network::os_lookup::OsLookup& os_lookup) {
  auto services = std::make_shared<ProxyServices>();
  services->state = state;
  services->connect_env.os_lookup = &os_lookup;
  services->upstream = std::make_shared<upstream::UpstreamServices>();
  services->upstream->pool = proxy::connection_pool(*state);
  services->upstream->dialer = std::make_shared<StateDialer>(state, services->connect_env);
  // The state's own store, kept alive by the state: what a client accepted is what the verifier sees.
  services->upstream->trust = std::shared_ptr<state::UpstreamTrustStore>(state, &state->upstream_trust());
  const state::AppState* raw = state.get();
  services->upstream->generation_source = [raw] { return raw->network_generation(); };
  services->upstream->session_loop = state->session_executor();
  return services;
}

asio::awaitable<network::ConnectResult> dial_via_state(const ProxyServices& services,
                                                       const network::PoolKey& key, std::string host,
                                                       std::uint16_t port) {
  // The permit covers the dial only and is given back as soon as it ends.
  auto permit = co_await services.state->connect_coordinator()->acquire(key);
  auto dialled = co_await network::connect::resolve_and_connect_via_state(
      services.state->dialer_source(), services.connect_env, std::move(host), port);
  co_return dialled;
}

}  // namespace corvane::proxy
