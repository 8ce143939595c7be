// The map-local step: a rule's file, inline text or remote URL answers in place of the origin.

#include "proxy/pipeline/map_local.h"

#include <boost/asio/this_coro.hpp>

#include "base/log_url.h"
#include "base/timestamp.h"
#include "http/answers.h"
#include "proxy/pipeline/log.h"
#include "proxy/pipeline/streaming_response.h"
#include "rules/engine.h"
#include "rules/map_local_answer.h"
#include "rules/map_local_file.h"

namespace corvane::proxy::pipeline {

namespace asio = boost::asio;

asio::awaitable<std::optional<Response>> check_map_local(ExchangeContext& context,
                                                         std::string_view request_id, std::string_view url,
                                                         std::string_view method, const HeaderList& headers,
                                                         const std::optional<SharedBytes>& body,
                                                         std::shared_ptr<state::AppState> state) {
  if (!context.map_local_enabled()) co_return std::nullopt;
  const auto& engine = context.rule_engine();
  if (!engine) co_return std::nullopt;
  auto answer = co_await rules::get_local_content(*engine->map_local_manager(), url, method, headers, body);
  if (!answer) co_return std::nullopt;
  logger()->info("Map Local: serving replacement response for {}", base::LogUrl{url});
  // 1xx is no final answer: sent as one, it would leave the client waiting for the real one (or,
  // for 101, hand its connection to a tunnel that does not exist).
  const std::uint16_t status = answer->status >= 200 && answer->status <= 999 ? answer->status : 200;
  // These answers carry no body: a file's is never read for them.
  const bool bodiless = method == "HEAD" || status == 204 || status == 304;
  if (answer->file_body && state && !bodiless) {
    auto here = co_await asio::this_coro::executor;
    co_return build_streaming_local_response(std::move(state), std::string(request_id), answer->status,
                                             status, std::move(answer->headers),
                                             rules::file_range_body(std::move(*answer->file_body)),
                                             std::move(answer->answering_rule), std::move(here));
  }
  models::HttpResponse record;
  record.request_id = std::string(request_id);
  record.status = answer->status;
  record.headers = answer->headers;
  if (!answer->file_body) record.body = models::to_bytes(answer->body.view());
  record.timestamp = context.now();
  record.response_tools = {models::ToolName::MapLocal};
  context.capture().emit_response_with_answering_rule(record, answer->answering_rule);
  // A HEAD answer's head still announces the file's length.
  ProxyBody client_body = !answer->file_body ? full_body(std::move(answer->body))
                          : bodiless         ? empty_body()
                                             : rules::file_range_body(std::move(*answer->file_body));
  co_return build_response_with_headers(status, std::move(answer->headers), std::move(client_body));
}

}  // namespace corvane::proxy::pipeline
