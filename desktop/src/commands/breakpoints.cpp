// The bodies of the breakpoint commands.

#include "commands/breakpoints.h"

#include <spdlog/spdlog.h>

#include "state/traffic/app_state_traffic.h"

namespace corvane::commands::breakpoints {

namespace {

state::AppStateTraffic& captured(const State& state) {
  return state::part_of<state::AppStateTraffic>(*state);
}

}  // namespace

bool continue_breakpoint(const State& state, models::BreakpointAction action) {
  spdlog::info("Continuing breakpoint {}: continue={}", action.hit_id, action.continue_request);
  return captured(state).resolve_breakpoint(std::move(action));
}

void cancel_breakpoint(const State& state, const std::string& hit_id) {
  spdlog::info("Cancelling breakpoint {}", hit_id);
  captured(state).cancel_breakpoint(hit_id);
}

std::expected<void, std::string> e2e_expire_breakpoint() {
  return std::unexpected(std::string("e2e_expire_breakpoint is only available in debug builds"));
}

}  // namespace corvane::commands::breakpoints
