#pragma once
// Decoding bodies by their Content-Encoding for display, scripts and edits.
// fuzz-target: body_codecs

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "http/headers.h"

namespace corvane::proxy {

// A failed encode or decode. Shown as text it gives `message` alone; `cause` is the codec's own word.
struct CodecError {
  std::string message;
  std::string cause;
  const std::string& text() const { return message; }
};

}  // namespace corvane::proxy

namespace corvane::proxy::decompress {

// The codings a Content-Encoding value lists, in order: trimmed, ASCII-lower-cased, empty elements
// skipped. A parameter stays part of its token ("gzip;q=1" is not gzip).
std::vector<std::string> content_codings(std::string_view value);

// The value of the first content-encoding pair (ASCII case ignored), unchanged.
std::optional<std::string> get_content_encoding(const HeaderList& headers);

// Undoes every listed coding, last applied first ("gzip, br" is Brotli over gzip). Known codings:
// identity, gzip/x-gzip (every member), deflate (raw, else zlib-wrapped), br, zstd; tokens are
// trimmed and compared in lower case, empty list elements are skipped. An unknown coding leaves the
// body as it is. Fails when the data is damaged or would decode to more than `max_output` bytes.
std::expected<std::string, CodecError> try_decompress_body(
    std::string_view body, const std::optional<std::string>& encoding,
    std::size_t max_output = base::kBodyLimits.decoded_bytes);

// As above, but a failure gives a copy of the raw bytes and a warning.
std::string decompress_body(std::string_view body, const std::optional<std::string>& encoding,
                            std::size_t max_output = base::kBodyLimits.decoded_bytes);

}  // namespace corvane::proxy::decompress
