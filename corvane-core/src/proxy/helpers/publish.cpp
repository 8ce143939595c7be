#include "proxy/helpers/publish.h"

#include <utility>

#include "base/timestamp.h"
#include "proxy/decompress.h"
#include "proxy/helpers/timing.h"
#include "state/app_state.h"
#include "state/requests.h"

namespace corvane::proxy::helpers {
void emit_http_response(state::AppState& state, std::string_view request_id, std::uint16_t status,
                        const HeaderList& headers, std::optional<Bytes> body,
                        std::optional<std::uint64_t> response_size, bool body_is_decoded,
                        std::optional<Bytes> decoded_body, std::vector<models::ToolName> tools) {
  std::optional<models::Bytes> shown;
  if (decoded_body) {
    shown = models::to_bytes(decoded_body->view());
  } else if (body_is_decoded) {
    if (body) shown = models::to_bytes(body->view());
  } else if (body) {
    const auto coding = decompress::get_content_encoding(headers);
    const auto start = state.clock().monotonic_now();
    // Without a coding the bytes are shown as they are: no decoded copy to make first.
    if (coding)
      shown = models::to_bytes(decompress::decompress_body(body->view(), coding));
    else
      shown = models::to_bytes(body->view());
    record_decompress_ms(state, request_id, duration_ms(state.clock().monotonic_now() - start));
  }

  std::vector<models::ToolName> unique;
  append_response_tools(unique, std::move(tools));

  models::HttpResponse record;
  record.request_id = std::string(request_id);
  record.status = status;
  record.headers = headers;
  record.body = std::move(shown);
  record.timestamp = base::Timestamp::now(state.clock());
  record.response_tools = std::move(unique);
  state.emit_response_with_metadata(std::move(record), response_size, std::nullopt);
}

void append_response_tools(std::vector<models::ToolName>& tools, std::vector<models::ToolName> more) {
  state::merge_tools(tools, more);
}

}  // namespace corvane::proxy::helpers
