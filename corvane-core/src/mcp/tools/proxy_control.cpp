// The proxy control tools.

#include "mcp/tools/proxy_control.h"

#include "state/app_state.h"

namespace corvane::mcp::tools::proxy_control {

boost::asio::awaitable<ProxyStartOutput> start(std::shared_ptr<state::AppState> state,
                                               ProxyStartInput input) {
  auto starting = state->start_proxy_internal(input.port, input.configure_system_proxy);
  auto started = co_await std::move(starting);
  ProxyStartOutput out;
  if (!started) {
    out.error = started.error().user_text();
    co_return out;
  }
  out.success = true;
  out.port = *started;
  co_return out;
}

boost::asio::awaitable<ProxyStopOutput> stop(std::shared_ptr<state::AppState> state) {
  auto stopping = state->drain_and_stop_proxy(state::AppState::kStopDrainTimeout);
  co_await std::move(stopping);
  co_return ProxyStopOutput{true, std::nullopt};
}

ProxyStatusOutput status(const state::AppState& state) {
  const models::ProxyStatus now = state.proxy_status();
  return {now.is_running, now.port, now.allow_lan};
}

}  // namespace corvane::mcp::tools::proxy_control
