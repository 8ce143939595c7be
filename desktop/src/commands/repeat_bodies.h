#pragma once
// The bodies of the repeat editor's codec commands. Only the first coding of the encoding text
// counts (the part before its first comma, trimmed and in lower case): the editor shows the body
// under its outermost coding and codes the edited body with it again.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "models/exchange.h"

namespace corvane::commands::repeat {

// The coding token of an encoding text: before the first comma, trimmed, ASCII lower case.
std::string first_coding_token(std::string_view encoding);

// No encoding, an empty token, "identity" and unknown tokens answer the body unchanged; decoding
// is capped like every other decode for display.
std::expected<models::Bytes, std::string> decode_repeat_body(const models::Bytes& body,
                                                             const std::optional<std::string>& encoding);
// An empty token and "identity" answer the body unchanged; an unknown token fails with
// "Unsupported content-encoding for compression: {token}".
std::expected<models::Bytes, std::string> encode_repeat_body(const models::Bytes& body,
                                                             std::string_view encoding);

}  // namespace corvane::commands::repeat
