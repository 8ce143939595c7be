#pragma once
// The block-list step: runs for every request right after it was recorded, and for every raw
// CONNECT before its tunnel opens.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "http/response.h"
#include "models/exchange.h"
#include "proxy/pipeline/context.h"
#include "proxy/server/service_error.h"
#include "rules/client_target.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

// No response: go on. A response: send it instead of forwarding. An error: close the connection
// without an answer.
using BlockOutcome = std::expected<std::optional<Response>, ProxyServiceError>;

// With the block list on and a matching rule: records the exchange as blocked, then answers 403
// (forbidden), fails at once (close-connection) or after the rule's hold (hang). Pending only while
// a hang holds the connection.
boost::asio::awaitable<BlockOutcome> check_block_rules(rules::ClientContext client, ExchangeContext& context,
                                                       const models::HttpRequest& request,
                                                       std::string_view url, std::string_view method);

}  // namespace corvane::proxy::pipeline
