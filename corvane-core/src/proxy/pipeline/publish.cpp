// Publishing a finished exchange to the traffic store.

#include "proxy/pipeline/publish.h"

#include <utility>

#include "base/timestamp.h"
#include "proxy/decompress.h"
#include "proxy/pipeline/timing.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::pipeline {
namespace {

models::HttpResponse response_record(ExchangeContext& context, std::string_view request_id,
                                     std::uint16_t status, const HeaderList& headers,
                                     std::optional<models::Bytes> shown,
                                     std::vector<models::ToolName> tools) {
  std::vector<models::ToolName> unique;
  append_response_tools(unique, std::move(tools));

  models::HttpResponse record;
  record.request_id = std::string(request_id);
  record.status = status;
  record.headers = recorded_header_pairs(headers);
  record.body = std::move(shown);
  record.timestamp = base::Timestamp::now(context.clock());
  record.response_tools = std::move(unique);
  return record;
}

void publish_response(ExchangeContext& context, std::string_view request_id, std::uint16_t status,
                      const HeaderList& headers, std::optional<models::Bytes> shown,
                      std::optional<std::uint64_t> response_size, std::vector<models::ToolName> tools) {
  context.capture().emit_response_with_metadata(
      response_record(context, request_id, status, headers, std::move(shown), std::move(tools)),
      response_size, std::nullopt);
}

// The decoded form of `body` for the record; nothing when it has no coding. The time is recorded
// either way, as the exchange's decoding step.
std::optional<models::Bytes> decode_for_record(ExchangeContext& context, std::string_view request_id,
                                               const HeaderList& headers, std::string_view body) {
  const auto coding = decompress::get_content_encoding(headers);
  const auto start = context.clock().monotonic_now();
  std::optional<models::Bytes> shown;
  if (coding) shown = models::to_bytes(decompress::decompress_body(body, coding));
  record_decompress_ms(context, request_id, duration_ms(context.clock().monotonic_now() - start));
  return shown;
}

}  // namespace

void emit_http_response(ExchangeContext& context, std::string_view request_id, std::uint16_t status,
                        const HeaderList& headers, std::optional<SharedBytes> body,
                        std::optional<std::uint64_t> response_size, bool body_is_decoded,
                        std::optional<SharedBytes> decoded_body, std::vector<models::ToolName> tools) {
  std::optional<models::Bytes> shown;
  if (decoded_body) {
    shown = models::to_bytes(decoded_body->view());
  } else if (body_is_decoded) {
    if (body) shown = models::to_bytes(body->view());
  } else if (body) {
    // Without a coding the bytes are shown as they are: no decoded copy to make first.
    shown = decode_for_record(context, request_id, headers, body->view());
    if (!shown) shown = models::to_bytes(body->view());
  }
  publish_response(context, request_id, status, headers, std::move(shown), response_size, std::move(tools));
}

void emit_streamed_response(ExchangeContext& context, std::string_view request_id, std::uint16_t status,
                            const HeaderList& headers, std::optional<models::Bytes> body,
                            std::optional<std::uint64_t> response_size, std::vector<models::ToolName> tools) {
  if (body) {
    if (auto decoded = decode_for_record(context, request_id, headers, models::as_text(*body)))
      body = std::move(decoded);
  }
  publish_response(context, request_id, status, headers, std::move(body), response_size, std::move(tools));
}

void emit_spooled_streamed_response(ExchangeContext& context, std::string_view request_id,
                                    std::uint16_t status, const HeaderList& headers, state::SpooledBody body,
                                    std::optional<std::uint64_t> response_size,
                                    std::vector<models::ToolName> tools) {
  if (decompress::get_content_encoding(headers)) {
    auto raw = state::BodySpool::read(body);
    std::optional<models::Bytes> shown;
    if (raw) shown = decode_for_record(context, request_id, headers, models::as_text(*raw));
    publish_response(context, request_id, status, headers, std::move(shown), response_size, std::move(tools));
    return;
  }
  context.traffic().emit_spooled_response(
      response_record(context, request_id, status, headers, std::nullopt, std::move(tools)), std::move(body),
      response_size);
}

void append_response_tools(std::vector<models::ToolName>& tools, std::vector<models::ToolName> more) {
  state::merge_tools(tools, more);
}

}  // namespace corvane::proxy::pipeline
