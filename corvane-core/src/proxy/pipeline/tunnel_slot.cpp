// Admission of long-lived tunnels within the tunnel budget.

#include "proxy/pipeline/tunnel_slot.h"
#include "base/log_url.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "base/limits.h"
#include "base/log_throttle.h"
#include "http/answers.h"
#include "proxy/pipeline/log.h"
#include "proxy/server/machinery.h"
#include "state/app_state_part.h"

namespace corvane::proxy::pipeline {

namespace asio = boost::asio;

namespace {

Response refuse_tunnel(TunnelBudget& budget, std::string_view target) {
  if (auto suppressed = budget.refusal_throttle().allow()) {
    logger()->warn("Refusing tunnel to {}: all {} tunnel slots are in use{}", base::LogUrl{target},
                   budget.capacity(), base::suppressed_note(*suppressed));
  }
  return error_response(503,
                        fmt::format("Proxy tunnel limit reached ({} concurrent tunnels)", budget.capacity()));
}

}  // namespace

std::expected<TunnelSlot, Response> acquire_tunnel_slot(TunnelBudget& budget, std::string_view target) {
  if (auto slot = budget.try_acquire()) return std::move(*slot);
  return std::unexpected(refuse_tunnel(budget, target));
}

asio::awaitable<std::expected<TunnelClaim, Response>> claim_tunnel_slot(TunnelBudget& budget,
                                                                        std::string target) {
  const auto give_up = std::chrono::steady_clock::now() + base::kTunnelLimits.seat_wait_ms;
  std::optional<asio::steady_timer> pause;
  while (true) {
    auto claim = budget.try_claim();
    if (claim) co_return std::move(*claim);
    if (claim.error() == TunnelBudget::NoClaim::Full || std::chrono::steady_clock::now() >= give_up) break;
    // The seat frees when a dial fails or an evicted tunnel's task has ended: a moment, rarely the
    // length of a slow dial. Polled, so that nothing has to be told about it.
    if (!pause) pause.emplace(co_await asio::this_coro::executor);
    pause->expires_after(base::kTunnelLimits.seat_poll_ms);
    auto [cancelled] = co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) break;
  }
  co_return std::unexpected(refuse_tunnel(budget, target));
}

std::expected<TunnelSlot, Response> acquire_tunnel_slot(const state::AppState& state,
                                                        std::string_view target) {
  return acquire_tunnel_slot(*tunnel_budget(state), target);
}

}  // namespace corvane::proxy::pipeline
