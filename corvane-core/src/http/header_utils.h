#pragma once
// Edits of captured header lists shared by every exchange path.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/headers.h"

namespace corvane::http {

// A copy without the hop-by-hop headers (connection, keep-alive, proxy-connection, te,
// transfer-encoding, upgrade) and without every header the Connection values name.
HeaderList client_response_headers(const HeaderList& headers);

// Drops every content-encoding and transfer-encoding pair, keeping the order of the rest.
void remove_encoding_headers(HeaderList& headers);

// Replaces every content-length pair by one ("content-length", length) at the end. A message never
// carries both framings, so transfer-encoding pairs go too.
void update_content_length(HeaderList& headers, std::uint64_t length);

// Whether any value of `name`, read as a comma list with trimmed pieces, holds `token` (ASCII case
// ignored). Values that are not visible text are skipped.
bool header_contains_token(const HeaderList& headers, std::string_view name, std::string_view token);

// The first Content-Length as a number: visible text, trimmed, one optional '+', then digits that
// fit 64 bits. Anything else, or no such header, is absent.
std::optional<std::uint64_t> response_content_length(const HeaderList& headers);

}  // namespace corvane::http
