#pragma once
// Scope guard that forgets which breakpoint rule paused a request once its exchange is handed to a
#include "proxy/pipeline/context.h"
// tunnel: an upgraded exchange never reaches the response steps that would clear the entry.

#include <string>

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

class BreakpointGuard {
 public:
  // Keeps its own copy of the id; `state` must outlive the guard.
  BreakpointGuard(ExchangeContext& context, std::string request_id);
  BreakpointGuard(BreakpointGuard&& other) noexcept;
  BreakpointGuard& operator=(BreakpointGuard&&) = delete;
  BreakpointGuard(const BreakpointGuard&) = delete;
  BreakpointGuard& operator=(const BreakpointGuard&) = delete;
  // Removes the request's tracked breakpoint rule, if it has one.
  ~BreakpointGuard();

 private:
  ExchangeContext* context_;
  std::string request_id_;
};

}  // namespace corvane::proxy::pipeline
