// Decoding bodies by their Content-Encoding, within a size cap.

#include "proxy/decompress.h"

#include <brotli/decode.h>
#include <spdlog/logger.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "base/ascii.h"
#include "base/logging.h"
#include "base/unicode.h"

namespace corvane::proxy::decompress {
namespace {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance =
      base::named_logger("corvane_core::proxy::decompress");
  return *instance;
}

constexpr std::size_t kInBlock = 32768;
constexpr std::size_t kBrotliBlock = 4096;

CodecError fail(std::string message, std::string cause = {}) {
  return {std::move(message), std::move(cause)};
}

// Output that refuses to grow past its cap; `full()` tells the decoder to stop with an error.
class CappedOutput {
 public:
  explicit CappedOutput(std::size_t cap) : cap_(cap) {}
  // Room for at least one more byte, or null once the cap is reached.
  char* room(std::size_t& avail) {
    if (used_ == out_.size()) {
      if (out_.size() > cap_) return nullptr;
      // One byte past the cap lets the decoder show that it has more to give.
      std::size_t want = std::min(cap_ + 1, std::max<std::size_t>(out_.size() * 2, 32768));
      if (want <= out_.size()) return nullptr;
      out_.resize(want);
    }
    avail = out_.size() - used_;
    return out_.data() + used_;
  }
  void produced(std::size_t n) { used_ += n; }
  bool over() const { return used_ > cap_; }
  std::string take() {
    out_.resize(used_);
    return std::move(out_);
  }

 private:
  std::size_t cap_;
  std::size_t used_ = 0;
  std::string out_;
};

CodecError too_large(std::string_view coding, std::size_t cap) {
  return fail(fmt::format("Decoded {} body exceeds {} bytes", coding, cap));
}

enum class ZlibMode { Gzip, Raw, Zlib };

// One whole zlib-family stream; gzip goes on through every further member.
std::expected<std::string, std::string> inflate_all(std::string_view in, ZlibMode mode, std::size_t cap,
                                                    bool& over_cap) {
  z_stream zs{};
  int bits = mode == ZlibMode::Gzip ? 16 + MAX_WBITS : mode == ZlibMode::Raw ? -MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&zs, bits) != Z_OK) return std::unexpected(std::string("inflateInit2 failed"));
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  CappedOutput out(cap);
  std::size_t pos = 0;
  while (true) {
    if (zs.avail_in == 0 && pos < in.size()) {
      std::size_t n = std::min(kInBlock, in.size() - pos);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
      zs.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    std::size_t avail = 0;
    char* dst = out.room(avail);
    if (!dst) {
      over_cap = true;
      return std::unexpected(std::string("output limit"));
    }
    avail = std::min<std::size_t>(avail, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(dst);
    zs.avail_out = static_cast<uInt>(avail);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.produced(avail - zs.avail_out);
    if (out.over()) {
      over_cap = true;
      return std::unexpected(std::string("output limit"));
    }
    if (rc == Z_STREAM_END) {
      std::size_t rest = zs.avail_in + (in.size() - pos);
      // Concatenated gzip members form one body; bytes after the last member that do not start
      // another one are ignored, as other readers of gzip do.
      if (mode == ZlibMode::Gzip && rest >= 2) {
        const char* next = reinterpret_cast<const char*>(zs.next_in);
        if (zs.avail_in == 0) next = in.data() + pos;
        if (static_cast<unsigned char>(next[0]) == 0x1f && static_cast<unsigned char>(next[1]) == 0x8b) {
          if (inflateReset(&zs) != Z_OK) return std::unexpected(std::string("inflateReset failed"));
          continue;
        }
      }
      if (mode != ZlibMode::Gzip && rest > 0)
        return std::unexpected(std::string("trailing data after stream"));
      return out.take();
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && pos == in.size())
      return std::unexpected(std::string("unexpected end of stream"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(std::string(zs.msg ? zs.msg : zError(rc)));
  }
}

std::expected<std::string, CodecError> decode_gzip(std::string_view in, std::size_t cap) {
  bool over = false;
  auto out = inflate_all(in, ZlibMode::Gzip, cap, over);
  if (over) return std::unexpected(too_large("gzip", cap));
  if (!out) return std::unexpected(fail("Failed to decompress gzip", out.error()));
  logger().debug("Decompressed gzip: {} -> {} bytes", in.size(), out->size());
  return std::move(*out);
}

std::expected<std::string, CodecError> decode_deflate(std::string_view in, std::size_t cap) {
  bool over = false;
  auto raw = inflate_all(in, ZlibMode::Raw, cap, over);
  if (over) return std::unexpected(too_large("deflate", cap));
  if (raw) {
    logger().debug("Decompressed deflate: {} -> {} bytes", in.size(), raw->size());
    return std::move(*raw);
  }
  auto wrapped = inflate_all(in, ZlibMode::Zlib, cap, over);
  if (over) return std::unexpected(too_large("deflate", cap));
  if (!wrapped)
    return std::unexpected(fail("Failed to decompress deflate as raw or zlib-wrapped data", wrapped.error()));
  logger().debug("Decompressed zlib-deflate: {} -> {} bytes", in.size(), wrapped->size());
  return std::move(*wrapped);
}

std::expected<std::string, CodecError> decode_brotli(std::string_view in, std::size_t cap) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::unexpected(fail("Failed to decompress brotli", "decoder could not be created"));
  CappedOutput out(cap);
  std::size_t pos = 0;
  std::size_t avail_in = 0;
  const uint8_t* next_in = nullptr;
  while (true) {
    if (avail_in == 0 && pos < in.size()) {
      avail_in = std::min(kBrotliBlock, in.size() - pos);
      next_in = reinterpret_cast<const uint8_t*>(in.data() + pos);
      pos += avail_in;
    }
    std::size_t avail = 0;
    char* dst = out.room(avail);
    if (!dst) return std::unexpected(too_large("brotli", cap));
    std::size_t avail_out = avail;
    auto* next_out = reinterpret_cast<uint8_t*>(dst);
    auto rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.produced(avail - avail_out);
    if (out.over()) return std::unexpected(too_large("brotli", cap));
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in > 0 || pos < in.size())
        return std::unexpected(fail("Failed to decompress brotli", "trailing data after stream"));
      auto bytes = out.take();
      logger().debug("Decompressed brotli: {} -> {} bytes", in.size(), bytes.size());
      return bytes;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR)
      return std::unexpected(
          fail("Failed to decompress brotli", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get()))));
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && pos == in.size())
      return std::unexpected(fail("Failed to decompress brotli", "unexpected end of stream"));
  }
}

std::expected<std::string, CodecError> decode_zstd(std::string_view in, std::size_t cap) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(fail("Failed to create zstd decoder"));
  // The window a frame may demand is bounded too, so a header cannot make the decoder allocate
  // far beyond the output cap.
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 27);
  CappedOutput out(cap);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t last = 1;
  while (true) {
    std::size_t avail = 0;
    char* dst = out.room(avail);
    if (!dst) return std::unexpected(too_large("zstd", cap));
    ZSTD_outBuffer output{dst, avail, 0};
    last = ZSTD_decompressStream(ctx.get(), &output, &input);
    out.produced(output.pos);
    if (ZSTD_isError(last))
      return std::unexpected(fail("Failed to decompress zstd", ZSTD_getErrorName(last)));
    if (out.over()) return std::unexpected(too_large("zstd", cap));
    // A finished frame with the input used up is the end; calling again would open a new frame.
    if (input.pos == input.size && (last == 0 || output.pos < output.size)) break;
  }
  if (last != 0) return std::unexpected(fail("Failed to decompress zstd", "unexpected end of stream"));
  auto bytes = out.take();
  logger().debug("Decompressed zstd: {} -> {} bytes", in.size(), bytes.size());
  return bytes;
}

bool is_known(std::string_view token) {
  return token == "identity" || token == "gzip" || token == "x-gzip" || token == "deflate" || token == "br" ||
         token == "zstd";
}

}  // namespace

std::vector<std::string> content_codings(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    auto comma = value.find(',');
    auto token = base::trim_white_space(value.substr(0, comma));
    if (!token.empty()) out.push_back(base::ascii_lowercase(token));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::string> get_content_encoding(const HeaderList& headers) {
  auto value = find_header(headers, "content-encoding");
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::expected<std::string, CodecError> try_decompress_body(std::string_view body,
                                                           const std::optional<std::string>& encoding,
                                                           std::size_t max_output) {
  if (!encoding) return std::string(body);
  auto codings = content_codings(*encoding);
  if (!std::all_of(codings.begin(), codings.end(), is_known)) {
    logger().debug("Unknown content-encoding: {}, returning raw body", *encoding);
    return std::string(body);
  }
  // Nothing to decode (a HEAD answer, a 204 that names its coding): no warning for an empty body.
  if (body.empty()) return std::string();
  std::string current;
  bool decoded = false;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    std::string_view in = decoded ? std::string_view(current) : body;
    std::expected<std::string, CodecError> out;
    if (*it == "identity") continue;
    if (*it == "gzip" || *it == "x-gzip") {
      out = decode_gzip(in, max_output);
    } else if (*it == "deflate") {
      out = decode_deflate(in, max_output);
    } else if (*it == "br") {
      out = decode_brotli(in, max_output);
    } else {
      out = decode_zstd(in, max_output);
    }
    if (!out) return std::unexpected(std::move(out.error()));
    current = std::move(*out);
    decoded = true;
  }
  return decoded ? std::move(current) : std::string(body);
}

std::string decompress_body(std::string_view body, const std::optional<std::string>& encoding,
                            std::size_t max_output) {
  auto out = try_decompress_body(body, encoding, max_output);
  if (out) return std::move(*out);
  logger().warn("Failed to decompress body, returning raw bytes (error: {})", out.error().text());
  return std::string(body);
}

}  // namespace corvane::proxy::decompress
