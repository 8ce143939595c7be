// The block-list step and the answers of blocked requests and tunnels.

#include "proxy/pipeline/block_rules.h"

#include "base/log_url.h"
#include "http/answers.h"
#include "http/wait.h"
#include "proxy/pipeline/blocked_request.h"
#include "proxy/pipeline/log.h"
#include "rules/client_target.h"
#include "rules/engine.h"

namespace corvane::proxy::pipeline {

namespace asio = boost::asio;

namespace {
std::string_view action_name(const models::BlockAction& action) {
  if (std::holds_alternative<models::BlockAction::Forbidden>(action.value)) return "forbidden";
  if (std::holds_alternative<models::BlockAction::CloseConnection>(action.value)) return "close-connection";
  return "hang";
}

}  // namespace

asio::awaitable<BlockOutcome> check_block_rules(rules::ClientContext client, ExchangeContext& context,
                                                const models::HttpRequest& request, std::string_view url,
                                                std::string_view method) {
  // The switch first: with the block list off no rule is consulted and no hit counted.
  if (!context.block_list_enabled()) co_return std::optional<Response>();
  const auto& engine = context.rule_engine();
  if (!engine) co_return std::optional<Response>();
  auto matched = engine->should_block(url, method, client);
  if (!matched) co_return std::optional<Response>();
  const auto& [action, rule_id] = *matched;
  logger()->info("Request blocked by block list rule: {} rule_id={} action={}", base::LogUrl{url}, rule_id,
                 action_name(action));
  record_blocked_request(context, request, action);
  if (std::holds_alternative<models::BlockAction::Forbidden>(action.value))
    co_return std::optional<Response>(error_response(403, kBlockedText));
  if (const auto* hang = std::get_if<models::BlockAction::Hang>(&action.value)) {
    // Cancelled with the exchange, the hold ends the same way: the connection is dropped.
    co_await wait_ms(hang->hold_ms);
  }
  co_return std::unexpected(ProxyServiceError::blocked(rule_id));
}

}  // namespace corvane::proxy::pipeline
