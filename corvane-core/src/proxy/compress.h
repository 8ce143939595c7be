#pragma once
// Encoding an edited body again for the Content-Encoding it is sent with.

#include <expected>
#include <string>
#include <string_view>

#include "proxy/decompress.h"

namespace corvane::proxy::compress {

// Applies every listed coding in the order listed: gzip/x-gzip (level 6, ten-byte header with time
// 0 and system 255), deflate (zlib-wrapped, level 6), br (quality 5, window 22), zstd (level 3);
// identity and empty elements change nothing. An unknown coding fails with its token.
std::expected<std::string, CodecError> compress_body(std::string_view body, std::string_view encoding);

}  // namespace corvane::proxy::compress
