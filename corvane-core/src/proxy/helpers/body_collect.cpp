#include "proxy/helpers/body_collect.h"

#include <spdlog/spdlog.h>

#include "proxy/helpers/response.h"

namespace corvane::proxy::helpers {

std::expected<Bytes, Response> handle_request_body_collect(std::expected<Bytes, BodyCollectError> outcome,
                                                           std::string_view method, std::string_view url,
                                                           std::string_view label) {
  if (outcome) return std::move(*outcome);
  const auto& err = outcome.error();
  if (err.kind == BodyCollectError::Kind::LimitExceeded) {
    spdlog::error("Rejecting {} {} {}: body {} bytes exceeds buffered cap of {} bytes", label, method, url,
                  err.observed, kBufferedBodyLimit);
    return std::unexpected(error_response(413, kRequestBodyTooLarge));
  }
  spdlog::debug("Failed to read {} body for {} {}: {}", label, method, url, err.error.text());
  return std::unexpected(error_response(400, kRequestBodyUnreadable));
}

std::expected<Bytes, Response> handle_response_body_collect(std::expected<Bytes, BodyCollectError> outcome,
                                                            std::string_view method, std::string_view url,
                                                            std::string_view label) {
  if (outcome) return std::move(*outcome);
  const auto& err = outcome.error();
  if (err.kind == BodyCollectError::Kind::LimitExceeded) {
    spdlog::error("Aborting {} for {} {}: body {} bytes exceeds buffered cap of {} bytes", label, method, url,
                  err.observed, kBufferedBodyLimit);
    return std::unexpected(error_response(502, kResponseBodyTooLarge));
  }
  spdlog::debug("Failed to read {} body for {} {}: {}", label, method, url, err.error.text());
  return std::unexpected(error_response(502, kResponseBodyUnreadable));
}

}  // namespace corvane::proxy::helpers
