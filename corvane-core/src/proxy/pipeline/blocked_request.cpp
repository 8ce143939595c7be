// The record of an exchange a block rule stopped.

#include "proxy/pipeline/blocked_request.h"

#include <cstring>

#include "base/timestamp.h"

namespace corvane::proxy::pipeline {

void record_blocked_request(ExchangeContext& context, const models::HttpRequest& request,
                            const models::BlockAction& action) {
  models::HttpRequest blocked = request;
  blocked.status = models::RequestStatus::Blocked;
  context.capture().emit_request_record(blocked, {models::ToolName::BlockList}, {}, false);
  if (!std::holds_alternative<models::BlockAction::Forbidden>(action.value)) return;
  models::HttpResponse response;
  response.request_id = request.id;
  response.status = 403;
  response.headers = {{"Content-Type", "text/plain"}};
  response.body = models::Bytes(kBlockedText, kBlockedText + std::strlen(kBlockedText));
  response.timestamp = context.now();
  response.response_tools = {models::ToolName::BlockList};
  context.capture().emit_response_with_metadata(response, std::nullopt, std::nullopt);
}

}  // namespace corvane::proxy::pipeline
