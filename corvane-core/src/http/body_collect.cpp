// What an exchange does with the outcome of collecting a body it needs whole.

#include "http/body_collect.h"

#include <spdlog/spdlog.h>

#include "base/limits.h"
#include "base/log_url.h"
#include "http/answers.h"

namespace corvane::http {

namespace {

struct Refusals {
  const char* over_limit_line;
  std::uint16_t over_limit_status;
  const char* over_limit_text;
  std::uint16_t unreadable_status;
  const char* unreadable_text;
};

std::expected<SharedBytes, Response> handle_collect(std::expected<SharedBytes, BodyCollectError> outcome,
                                                    std::string_view method, std::string_view url,
                                                    std::string_view label, const Refusals& r) {
  if (outcome) return std::move(*outcome);
  const auto& err = outcome.error();
  if (err.kind == BodyCollectError::Kind::LimitExceeded) {
    spdlog::error(fmt::runtime(r.over_limit_line), label, method, base::LogUrl{url}, err.observed,
                  base::kBodyLimits.buffered_bytes);
    return std::unexpected(error_response(r.over_limit_status, r.over_limit_text));
  }
  spdlog::debug("Failed to read {} body for {} {}: {}", label, method, base::LogUrl{url}, err.error.text());
  return std::unexpected(error_response(r.unreadable_status, r.unreadable_text));
}

}  // namespace

std::expected<SharedBytes, Response> handle_request_body_collect(
    std::expected<SharedBytes, BodyCollectError> outcome, std::string_view method, std::string_view url,
    std::string_view label) {
  static constexpr Refusals kRequest{"Rejecting {} {} {}: body {} bytes exceeds buffered cap of {} bytes",
                                     413, kRequestBodyTooLarge, 400, kRequestBodyUnreadable};
  return handle_collect(std::move(outcome), method, url, label, kRequest);
}

std::expected<SharedBytes, Response> handle_response_body_collect(
    std::expected<SharedBytes, BodyCollectError> outcome, std::string_view method, std::string_view url,
    std::string_view label) {
  static constexpr Refusals kResponse{"Aborting {} for {} {}: body {} bytes exceeds buffered cap of {} bytes",
                                      502, kResponseBodyTooLarge, 502, kResponseBodyUnreadable};
  return handle_collect(std::move(outcome), method, url, label, kResponse);
}

}  // namespace corvane::http
