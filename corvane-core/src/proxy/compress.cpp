// Encoding an edited body again for its Content-Encoding.

#include "proxy/compress.h"

#include <brotli/encode.h>
#include <spdlog/logger.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>

#include "base/logging.h"

namespace corvane::proxy::compress {
namespace {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = base::named_logger("corvane_core::proxy::compress");
  return *instance;
}

std::expected<std::string, CodecError> deflate_with(std::string_view in, bool gzip) {
  // One call takes the whole input, whose length zlib counts in 32 bits.
  if (in.size() > 0xFFFFFFFFu) return std::unexpected(CodecError{"Body too large to compress", {}});
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(CodecError{"deflateInit2 failed", {}});
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, &deflateEnd);
  gz_header header{};
  header.os = 255;  // unknown system; time, name, comment and extra stay empty
  if (gzip && deflateSetHeader(&zs, &header) != Z_OK)
    return std::unexpected(CodecError{"deflateSetHeader failed", {}});
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) return std::unexpected(CodecError{zs.msg ? zs.msg : zError(rc), {}});
  out.resize(zs.total_out);
  return out;
}

std::expected<std::string, CodecError> encode_one(std::string_view coding, std::string_view in) {
  if (coding == "identity") return std::string(in);
  if (coding == "gzip" || coding == "x-gzip") {
    auto out = deflate_with(in, true);
    if (out) logger().debug("Compressed gzip: {} -> {} bytes", in.size(), out->size());
    return out;
  }
  if (coding == "deflate") {
    auto out = deflate_with(in, false);
    if (out) logger().debug("Compressed deflate: {} -> {} bytes", in.size(), out->size());
    return out;
  }
  if (coding == "br") {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
      return std::unexpected(CodecError{"Brotli encoder failed", {}});
    out.resize(size);
    logger().debug("Compressed brotli: {} -> {} bytes", in.size(), out.size());
    return out;
  }
  if (coding == "zstd") {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    auto size = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(size)) return std::unexpected(CodecError{ZSTD_getErrorName(size), {}});
    out.resize(size);
    logger().debug("Compressed zstd: {} -> {} bytes", in.size(), out.size());
    return out;
  }
  return std::unexpected(
      CodecError{fmt::format("Unsupported content-encoding for compression: {}", coding), {}});
}

}  // namespace

std::expected<std::string, CodecError> compress_body(std::string_view body, std::string_view encoding) {
  auto codings = decompress::content_codings(encoding);
  // Refuse before doing any work: a half-encoded body is never returned.
  for (const auto& c : codings) {
    if (c != "identity" && c != "gzip" && c != "x-gzip" && c != "deflate" && c != "br" && c != "zstd")
      return std::unexpected(
          CodecError{fmt::format("Unsupported content-encoding for compression: {}", c), {}});
  }
  std::string current(body);
  for (const auto& c : codings) {
    auto out = encode_one(c, current);
    if (!out) return out;
    current = std::move(*out);
  }
  return current;
}

}  // namespace corvane::proxy::compress
