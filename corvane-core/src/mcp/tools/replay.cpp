// corvane_requests_replay.

#include "mcp/tools/replay.h"

#include <fmt/format.h>

#include <utility>

#include "base/ascii.h"
#include "http/headers.h"
#include "mcp/tools/traffic/privacy.h"
#include "proxy/http1/serializer.h"
#include "proxy/server/proxy_services.h"
#include "proxy/tunnels/repeat.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "state/traffic/traffic_store.h"

namespace corvane::mcp::tools::replay {

namespace {

ReplayRequestOutput refused(bool hide_sensitive, std::string error) {
  ReplayRequestOutput out;
  out.sensitive_data_hidden = hide_sensitive;
  out.error = std::move(error);
  return out;
}

ReplayRequestOutput failed(const BuiltRequest& built, bool hide_sensitive,
                           std::optional<std::string> logged_id, std::string error) {
  ReplayRequestOutput out;
  out.request_id = std::move(logged_id);
  out.source_request_id = built.source_request_id;
  out.method = built.request.method;
  out.url = traffic::shown_url(built.request.url, hide_sensitive);
  out.sensitive_data_hidden = hide_sensitive;
  out.error = std::move(error);
  return out;
}

ReplayRequestOutput success_output(const BuiltRequest& built, corvane::proxy::repeat::RepeatOutcome received,
                                   uint64_t body_limit, bool hide_sensitive) {
  ReplayRequestOutput out;
  out.success = true;
  out.request_id = std::move(received.request_id);
  out.source_request_id = built.source_request_id;
  out.method = built.request.method;
  out.url = traffic::shown_url(built.request.url, hide_sensitive);
  out.status = received.status;
  if (const std::string_view phrase = corvane::proxy::http1::reason_phrase(received.status); !phrase.empty())
    out.status_text = std::string(phrase);
  out.headers = traffic::captured_headers(received.headers, hide_sensitive);
  out.body_size = received.body.size();
  std::optional<models::Bytes> body(std::move(received.body));
  out.body = traffic::captured_body_of(body, traffic::content_type_of(received.headers),
                                       static_cast<std::size_t>(body_limit), hide_sensitive);
  out.duration_ms = received.duration_ms;
  out.sensitive_data_hidden = hide_sensitive;
  return out;
}

}  // namespace

std::expected<BuiltRequest, std::string> build_request(const state::AppState& state,
                                                       const ReplayRequestInput& input) {
  if (auto refusal = input.patch.validate()) return std::unexpected(std::move(*refusal));
  std::optional<models::Bytes> replacement;
  if (input.body) {
    auto decoded = input.body->decode();
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    replacement = std::move(*decoded);
  }
  std::optional<models::RequestDetails> captured;
  if (input.request_id) {
    captured = state.traffic().get_request_details(*input.request_id);
    if (!captured)
      return std::unexpected(fmt::format("Captured request '{}' was not found", *input.request_id));
  }

  BuiltRequest built;
  models::RepeatRequest& request = built.request;
  if (input.method)
    request.method = *input.method;
  else if (captured)
    request.method = captured->request.method;
  else
    return std::unexpected(std::string("method is required when no requestId is given"));
  if (!is_valid_header_name(request.method))
    return std::unexpected(fmt::format("method '{}' is not a valid HTTP method", request.method));

  if (input.url)
    request.url = *input.url;
  else if (captured)
    request.url = captured->request.url;
  else
    return std::unexpected(std::string("url is required when no requestId is given"));
  if (auto refusal = wire::validate_absolute_url(request.url)) return std::unexpected(std::move(*refusal));

  if (captured) request.headers = captured->request.headers;
  http::HeaderList set;
  set.reserve(input.patch.set_headers.size());
  for (const auto& header : input.patch.set_headers) set.emplace_back(header.name, header.value);
  http::headers::apply_patch(request.headers, set, input.patch.removed_names(replacement.has_value()));

  if (replacement) {
    request.body = std::move(replacement);
  } else if (captured) {
    // A body the store cut to its budget is only the first bytes of the one sent: resending it as
    // whole would show the origin a request the client never made.
    if (captured->request_body_truncated)
      return std::unexpected(fmt::format(
          "Captured request '{}' kept only the first {} bytes of its body; pass body to replay it",
          *input.request_id, captured->request.body ? captured->request.body->size() : 0));
    request.body = captured->request.body;
  }
  // The framing the captured request (or the patch) stated says nothing about the body sent now: the
  // request carries the length of that body and no Transfer-Encoding, so the logged request shows
  // what the origin receives.
  std::erase_if(request.headers, [](const auto& header) {
    return base::equals_ignore_ascii_case(header.first, "content-length") ||
           base::equals_ignore_ascii_case(header.first, "transfer-encoding");
  });
  if (request.body && !request.body->empty())
    request.headers.emplace_back("Content-Length", fmt::format("{}", request.body->size()));
  if (captured) {
    request.client = captured->request.client;
    request.simulator = captured->request.simulator;
  }
  built.source_request_id = input.request_id;
  return built;
}

boost::asio::awaitable<ReplayRequestOutput> replay_request(std::shared_ptr<state::AppState> state,
                                                           ReplayRequestInput input) {
  const bool hide_sensitive = state->get_mcp_privacy_settings().hide_sensitive_data;
  if (input.body_size_limit > traffic::kMaxBodySizeLimit)
    co_return refused(hide_sensitive, std::string(traffic::kBodySizeLimitError));
  auto built = build_request(*state, input);
  if (!built) co_return refused(hide_sensitive, std::move(built.error()));

  // The proxy's own upstream layer over the state's pool and connect permits, as the Repeat editor's.
  const auto services = corvane::proxy::make_proxy_services(state, corvane::proxy::process_os_lookup());
  auto sent = corvane::proxy::repeat::execute_repeat_request(state, *services->upstream, built->request);
  auto result = co_await std::move(sent);
  if (!result)
    co_return failed(*built, hide_sensitive, std::move(result.error().request_id),
                     std::move(result.error().message));
  co_return success_output(*built, std::move(*result), input.body_size_limit, hide_sensitive);
}

}  // namespace corvane::mcp::tools::replay
