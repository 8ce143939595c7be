// The guard that forgets which breakpoint rule paused a request.

#include "proxy/pipeline/breakpoint_guard.h"

#include <utility>

namespace corvane::proxy::pipeline {

BreakpointGuard::BreakpointGuard(ExchangeContext& context, std::string request_id)
    : context_(&context), request_id_(std::move(request_id)) {}

BreakpointGuard::BreakpointGuard(BreakpointGuard&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), request_id_(std::move(other.request_id_)) {}

BreakpointGuard::~BreakpointGuard() {
  if (context_ != nullptr) context_->clear_request_breakpoint_rule(request_id_);
}

}  // namespace corvane::proxy::pipeline
