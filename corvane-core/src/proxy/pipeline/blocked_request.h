#pragma once
// The record of an exchange a block rule stopped.

#include "models/block_rule.h"
#include "models/exchange.h"
#include "proxy/pipeline/context.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

inline constexpr const char* kBlockedText = "Request blocked by block list rule";

// Stores the request again as blocked, tagged "block-list"; for forbidden also its 403 response
// (Content-Type text/plain, the blocked text). Close-connection and hang store no response.
void record_blocked_request(ExchangeContext& context, const models::HttpRequest& request,
                            const models::BlockAction& action);

}  // namespace corvane::proxy::pipeline
