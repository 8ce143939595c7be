#pragma once
// Publication of a finished exchange: the response record goes into the traffic store with the
// body in readable form (the headers stay as sent) and is announced as "proxy:response".

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/headers.h"
#include "models/exchange.h"
#include "proxy/pipeline/context.h"
#include "state/traffic/body_spool.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy::pipeline {

// The body shown is, first that applies: `decoded_body`; `body` itself when `body_is_decoded`;
// `body` decoded by the list's Content-Encoding, the decoding time merged as decompressMs. Tool tags
// are kept once each, in first-seen order. `response_size` (bytes on the wire) is stored as given;
// absent, the store takes the length of the shown body.
void emit_http_response(ExchangeContext& context, std::string_view request_id, std::uint16_t status,
                        const HeaderList& headers, std::optional<SharedBytes> body,
                        std::optional<std::uint64_t> response_size, bool body_is_decoded,
                        std::optional<SharedBytes> decoded_body, std::vector<models::ToolName> tools);

// The same for a streamed answer whose copy was taken in the store's own form: without a content
// coding the copy moves into the store as it is.
void emit_streamed_response(ExchangeContext& context, std::string_view request_id, std::uint16_t status,
                            const HeaderList& headers, std::optional<models::Bytes> body,
                            std::optional<std::uint64_t> response_size, std::vector<models::ToolName> tools);

// The same for a streamed answer whose copy went to the spool: the store keeps it there, unless a
// content coding makes it read back once to record the decoded form.
void emit_spooled_streamed_response(ExchangeContext& context, std::string_view request_id,
                                    std::uint16_t status, const HeaderList& headers, state::SpooledBody body,
                                    std::optional<std::uint64_t> response_size,
                                    std::vector<models::ToolName> tools);

// Appends, in order, each tag of `more` that `tools` does not hold yet.
void append_response_tools(std::vector<models::ToolName>& tools, std::vector<models::ToolName> more);

}  // namespace corvane::proxy::pipeline
