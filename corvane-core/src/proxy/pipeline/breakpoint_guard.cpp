#include "proxy/pipeline/breakpoint_guard.h"

#include <utility>

#include "state/app_state.h"

namespace corvane::proxy::pipeline {

BreakpointGuard::BreakpointGuard(state::AppState& state, std::string request_id)
    : state_(&state), request_id_(std::move(request_id)) {}

BreakpointGuard::BreakpointGuard(BreakpointGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), request_id_(std::move(other.request_id_)) {}

BreakpointGuard::~BreakpointGuard() {
  if (state_ != nullptr) state_->clear_request_breakpoint_rule(request_id_);
}

}  // namespace corvane::proxy::pipeline
