// Choosing between streaming and collecting an origin's answer, and the answer built from a collected body.

#include "proxy/pipeline/response_buffering.h"

#include "base/limits.h"
#include "base/log_url.h"
#include "http/answers.h"
#include "http/header_utils.h"
#include "models/exchange.h"
#include "proxy/pipeline/log.h"
#include "rules/engine.h"

namespace corvane::proxy::pipeline {

bool response_requires_buffering(ExchangeContext& context, std::string_view request_id,
                                 std::string_view method, std::string_view url,
                                 std::optional<std::uint64_t> content_length) {
  // A breakpoint may pause an answer of any size; only scripts are bounded.
  if (context.has_matching_response_breakpoint(url, method)) return true;
  if (context.get_tracked_response_breakpoint_rule(request_id)) return true;
  if (!context.scripting_enabled()) return false;
  if (!context.rule_engine()->any_matching_script(url, method, models::ScriptPhase::Response)) return false;
  if (content_length && *content_length > base::kBodyLimits.script_bytes) {
    logger()->debug("Skipping response scripts for {}: Content-Length {} exceeds limit {}", base::LogUrl{url},
                    *content_length, base::kBodyLimits.script_bytes);
    return false;
  }
  return true;
}

Response build_client_response(std::uint16_t status, const HeaderList& headers,
                               std::optional<SharedBytes> body) {
  ProxyBody client_body = body ? full_body(std::move(*body)) : empty_body();
  return build_response_with_headers(status, client_response_headers(headers), std::move(client_body));
}

}  // namespace corvane::proxy::pipeline
