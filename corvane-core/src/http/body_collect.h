#pragma once
// What an exchange does with the outcome of collecting a body it needs whole.

#include <expected>
#include <string_view>

#include "http/body_limit.h"
#include "http/response.h"

namespace corvane::http {

inline constexpr const char* kRequestBodyTooLarge = "Request body exceeds the proxy's buffered body limit";
inline constexpr const char* kResponseBodyTooLarge =
    "Upstream response body exceeded the proxy's buffered body limit";
// A body that did not arrive whole is refused: forwarding it as empty would hand the peer a
// different message than the one sent.
inline constexpr const char* kRequestBodyUnreadable = "Failed to read request body";
inline constexpr const char* kResponseBodyUnreadable = "Failed to read upstream response body";

// The collected body, or the answer that ends the exchange: 413 over the limit, 400 when the body
// could not be read. `label` names the body in log lines ("request", "MITM request").
std::expected<SharedBytes, Response> handle_request_body_collect(
    std::expected<SharedBytes, BodyCollectError> outcome, std::string_view method, std::string_view url,
    std::string_view label);

// The same for an upstream answer's body: 502 over the limit and 502 when it could not be read.
std::expected<SharedBytes, Response> handle_response_body_collect(
    std::expected<SharedBytes, BodyCollectError> outcome, std::string_view method, std::string_view url,
    std::string_view label);

}  // namespace corvane::http
