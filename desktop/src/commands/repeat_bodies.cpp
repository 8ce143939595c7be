// The bodies of the repeat editor's codec commands.

#include "commands/repeat_bodies.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "proxy/compress.h"
#include "proxy/decompress.h"

namespace corvane::commands::repeat {

namespace {

constexpr std::array<std::string_view, 5> kDecodedCodings = {"gzip", "x-gzip", "deflate", "br", "zstd"};

// The engine passes an empty body through untouched (nothing to show); an edited body that is to
// be sent coded must hold a stream, and no coding's stream is empty.
std::string empty_stream_error(std::string_view token) {
  if (token == "deflate") return "Failed to decompress deflate as raw or zlib-wrapped data";
  if (token == "br") return "Failed to decompress brotli";
  if (token == "zstd") return "Failed to decompress zstd";
  return "Failed to decompress gzip";
}

std::string_view as_text(const models::Bytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

bool is_http_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::string first_coding_token(std::string_view encoding) {
  std::string_view token = encoding.substr(0, encoding.find(','));
  while (!token.empty() && is_http_space(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_http_space(token.back())) token.remove_suffix(1);
  std::string out(token);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

std::expected<models::Bytes, std::string> decode_repeat_body(const models::Bytes& body,
                                                             const std::optional<std::string>& encoding) {
  if (!encoding) return body;
  const std::string token = first_coding_token(*encoding);
  if (token.empty() || token == "identity") return body;
  if (std::ranges::find(kDecodedCodings, token) == kDecodedCodings.end()) {
    spdlog::debug("Unknown content-encoding: {}, returning raw body", token);
    return body;
  }
  if (body.empty()) return std::unexpected(empty_stream_error(token));
  // The engine's decoder undoes every coding it is given: it is handed the first token alone.
  auto decoded = proxy::decompress::try_decompress_body(as_text(body), token);
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  return models::to_bytes(*decoded);
}

std::expected<models::Bytes, std::string> encode_repeat_body(const models::Bytes& body,
                                                             std::string_view encoding) {
  const std::string token = first_coding_token(encoding);
  if (token.empty() || token == "identity") return body;
  auto encoded = proxy::compress::compress_body(as_text(body), token);
  if (!encoded) return std::unexpected(std::move(encoded.error().message));
  return models::to_bytes(*encoded);
}

}  // namespace corvane::commands::repeat
