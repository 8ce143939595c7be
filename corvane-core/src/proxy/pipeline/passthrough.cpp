// The pass-through step: traffic no rule answered reaches only the origins allowed.

#include "proxy/pipeline/passthrough.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log_url.h"
#include "base/timestamp.h"
#include "base/url.h"
#include "http/answers.h"
#include "proxy/pipeline/log.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::pipeline {

namespace {

bool is_own_service(ExchangeContext& context, std::string_view host, std::uint16_t port) {
  if (port == 0) return false;
  auto cert_port = context.traffic().cert_server_port();
  return cert_port && *cert_port == port && state::host_is_this_machine(host);
}

}  // namespace

std::optional<Response> check_passthrough_deny_all(ExchangeContext& context,
                                                   const models::HttpRequest& request, std::string_view url,
                                                   std::string_view method) {
  auto policy = context.passthrough().current();
  if (policy->mode != state::PassthroughMode::DenyAll) return std::nullopt;
  return deny_unless_allowed(context, request, url, method, *policy);
}

std::optional<Response> check_passthrough_unmatched(ExchangeContext& context,
                                                    const models::HttpRequest& request, std::string_view url,
                                                    std::string_view method) {
  auto policy = context.passthrough().current();
  if (policy->mode == state::PassthroughMode::Allow) return std::nullopt;
  return deny_unless_allowed(context, request, url, method, *policy);
}

std::optional<Response> check_passthrough_tunnel(ExchangeContext& context, const models::HttpRequest& request,
                                                 std::string_view host, std::uint16_t port) {
  auto policy = context.passthrough().current();
  if (policy->mode == state::PassthroughMode::Allow) return std::nullopt;
  if (policy->allows_host(host)) return std::nullopt;
  if (is_own_service(context, host, port)) return std::nullopt;
  const auto mode = state::passthrough_mode_name(policy->mode);
  logger()->info("Pass-through containment refused CONNECT tunnel to {} mode={}", base::LogText{host}, mode);
  return deny_passthrough(
      context, request, policy->mode,
      fmt::format(
          "Corvane pass-through containment is set to {} and '{}' is not TLS-intercepted, so its traffic "
          "cannot be matched against Map Local rules. Add the host to the SSL list to inspect it, or to "
          "allowHosts to let it through.",
          mode, host));
}

std::optional<Response> deny_unless_allowed(ExchangeContext& context, const models::HttpRequest& request,
                                            std::string_view url, std::string_view method,
                                            const state::PassthroughPolicy& policy) {
  auto parsed = base::parse_url(url);
  if (parsed && parsed->has_host() && !parsed->host().empty()) {
    const std::string host = base::ascii_lowercase(parsed->host());
    if (auto port = parsed->port_or_default()) {
      if (policy.allows_host(host)) return std::nullopt;
      if (is_own_service(context, host, *port)) {
        logger()->debug("Pass-through containment exempted Corvane's own service at {}:{}",
                        base::LogText{host}, *port);
        return std::nullopt;
      }
    }
  }
  logger()->info("Pass-through containment denied {} {} mode={}", base::LogText{method}, base::LogUrl{url},
                 state::passthrough_mode_name(policy.mode));
  const char* text = kDenyAllText;
  if (policy.mode != state::PassthroughMode::DenyAll)
    text = context.map_local_enabled() ? kDenyUnmatchedText : kDenyUnmatchedMapLocalOffText;
  return deny_passthrough(context, request, policy.mode, text);
}

Response deny_passthrough(ExchangeContext& context, const models::HttpRequest& request,
                          state::PassthroughMode mode, std::string text) {
  models::HttpRequest blocked = request;
  blocked.status = models::RequestStatus::Blocked;
  context.capture().emit_request_record(blocked, {models::ToolName::Passthrough}, {}, false);
  context.passthrough().tally_denial(request.method, request.url);
  HeaderList headers = {{"content-type", "text/plain"},
                        {kPassthroughHeader, std::string(state::passthrough_mode_name(mode))}};
  models::HttpResponse response;
  response.request_id = request.id;
  response.status = 403;
  response.headers = headers;
  response.body = models::to_bytes(text);
  response.timestamp = context.now();
  response.response_tools = {models::ToolName::Passthrough};
  context.capture().emit_response_with_metadata(response, std::nullopt, std::nullopt);
  return build_response_with_headers(403, std::move(headers), full_body(std::move(text)));
}

}  // namespace corvane::proxy::pipeline
