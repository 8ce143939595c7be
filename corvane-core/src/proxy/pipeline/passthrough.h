#pragma once
// Pass-through containment: traffic that no rule answered reaches only the origins the user allowed.
// A refusal is recorded as a blocked exchange tagged "passthrough" with its 403 answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"
#include "models/exchange.h"
#include "proxy/pipeline/context.h"
#include "state/hosts/passthrough.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

inline constexpr const char* kPassthroughHeader = "X-Corvane-Passthrough";
inline constexpr const char* kDenyAllText =
    "Corvane pass-through containment is set to denyAll: every request is refused without contacting the "
    "origin.";
inline constexpr const char* kDenyUnmatchedMapLocalOffText =
    "Corvane pass-through containment is set to denyUnmatched and Map Local is disabled, so no request can "
    "be "
    "answered from a mock. Enable Map Local or set the mode back to allow.";
inline constexpr const char* kDenyUnmatchedText =
    "Corvane pass-through containment is set to denyUnmatched: no Map Local rule matched this request, so it "
    "was not forwarded upstream.";

// Right after the block rules: refuses only in mode denyAll.
std::optional<Response> check_passthrough_deny_all(ExchangeContext& context,
                                                   const models::HttpRequest& request, std::string_view url,
                                                   std::string_view method);
// After map local did not answer: refuses in modes denyUnmatched and denyAll.
std::optional<Response> check_passthrough_unmatched(ExchangeContext& context,
                                                    const models::HttpRequest& request, std::string_view url,
                                                    std::string_view method);
// A CONNECT that becomes a raw tunnel, before a tunnel slot is taken: refuses in modes denyUnmatched
// and denyAll. `host` is the CONNECT target's host as received.
std::optional<Response> check_passthrough_tunnel(ExchangeContext& context, const models::HttpRequest& request,
                                                 std::string_view host, std::uint16_t port);

// The decision for a plain or intercepted request under `policy`. A URL without a parseable host or
// a known port is refused: the containment fails closed.
std::optional<Response> deny_unless_allowed(ExchangeContext& context, const models::HttpRequest& request,
                                            std::string_view url, std::string_view method,
                                            const state::PassthroughPolicy& policy);

// Records the refusal (blocked request, counted denial, 403 response) and returns the client's 403.
Response deny_passthrough(ExchangeContext& context, const models::HttpRequest& request,
                          state::PassthroughMode mode, std::string text);

}  // namespace corvane::proxy::pipeline
