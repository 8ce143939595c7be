// Admission of long-lived tunnels within the tunnel budget.

#include "proxy/pipeline/tunnel_slot.h"

#include <fmt/format.h>

#include "base/log_throttle.h"
#include "http/answers.h"
#include "proxy/pipeline/log.h"
#include "proxy/server/machinery.h"
#include "state/app_state.h"

namespace corvane::proxy::pipeline {

std::expected<TunnelSlot, Response> acquire_tunnel_slot(TunnelBudget& budget, std::string_view target,
                                                        bool close_quietest) {
  if (auto slot = budget.try_acquire(close_quietest)) return std::move(*slot);
  if (auto suppressed = budget.refusal_throttle().allow()) {
    logger()->warn("Refusing tunnel to {}: all {} tunnel slots are in use{}", target, budget.capacity(),
                   base::suppressed_note(*suppressed));
  }
  return std::unexpected(error_response(
      503, fmt::format("Proxy tunnel limit reached ({} concurrent tunnels)", budget.capacity())));
}

std::expected<TunnelSlot, Response> acquire_tunnel_slot(const state::AppState& state, std::string_view target,
                                                        bool close_quietest) {
  return acquire_tunnel_slot(*tunnel_budget(state), target, close_quietest);
}

}  // namespace corvane::proxy::pipeline
