#pragma once
// What one step of the exchange pipeline decides: go on to the next step, answer the client with
// this response (the exchange ends here), or close the client connection without an answer.

#include <utility>
#include <variant>

#include "http/response.h"
#include "proxy/request.h"
#include "proxy/server/service_error.h"

namespace corvane::proxy::pipeline {

class StepResult {
 public:
  static StepResult next() { return StepResult(std::monostate{}); }
  static StepResult answer(Response response) { return StepResult(std::move(response)); }
  static StepResult close(ProxyServiceError error) { return StepResult(std::move(error)); }

  bool goes_on() const { return std::holds_alternative<std::monostate>(outcome_); }
  bool answers() const { return std::holds_alternative<Response>(outcome_); }

  // The handler's result of a step that ended the exchange.
  ServiceResult into_service_result() && {
    if (auto* error = std::get_if<ProxyServiceError>(&outcome_)) return std::unexpected(std::move(*error));
    return std::move(std::get<Response>(outcome_));
  }

 private:
  using Outcome = std::variant<std::monostate, Response, ProxyServiceError>;
  explicit StepResult(Outcome outcome) : outcome_(std::move(outcome)) {}
  Outcome outcome_;
};

}  // namespace corvane::proxy::pipeline
