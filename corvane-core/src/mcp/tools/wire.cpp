// The shared inputs of the tools that edit an HTTP message (the request replay, the release of a paused
// breakpoint hit).

#include "mcp/tools/wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/url.h"

namespace corvane::mcp::tools {

namespace {

constexpr std::size_t kMaxHeaderNameBytes = 65'535;

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Why the decoder refused the text, for the message; the decoder itself only says that it did.
std::string base64_reason(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') continue;
    if (kBase64Alphabet.find(c) != std::string_view::npos) continue;
    const auto byte = static_cast<unsigned char>(c);
    // A byte that is not printable ASCII is named by its value, so the message stays valid text.
    if (byte < 0x21 || byte > 0x7E) return fmt::format("invalid byte 0x{:02X} at offset {}", byte, i);
    return fmt::format("invalid symbol '{}' at offset {}", c, i);
  }
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  return "invalid padding";
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxHeaderNameBytes) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::optional<std::string> McpHeaderPatchInput::validate() const {
  const auto bad_name = [](std::string_view name) {
    return fmt::format("'{}' is not a valid header name", name);
  };
  for (const auto& header : set_headers) {
    if (!is_valid_header_name(header.name)) return bad_name(header.name);
    if (!is_valid_header_value(header.value))
      return fmt::format("the value given for header '{}' is not a valid header value", header.name);
  }
  for (const auto& name : remove_headers)
    if (!is_valid_header_name(name)) return bad_name(name);
  return std::nullopt;
}

std::vector<std::string> McpHeaderPatchInput::removed_names(bool replaces_body) const {
  std::vector<std::string> out = remove_headers;
  if (replaces_body) {
    // The new bytes are sent as given: whatever described the old encoding no longer holds.
    out.emplace_back("content-encoding");
    out.emplace_back("transfer-encoding");
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> McpBodyInput::decode() const {
  if (encoding == McpBodyEncoding::Utf8) return std::vector<uint8_t>(data.begin(), data.end());
  auto bytes = base::base64_decode(data);
  if (!bytes) return std::unexpected(fmt::format("body is not valid base64: {}", base64_reason(data)));
  return std::move(*bytes);
}

namespace wire {

std::optional<std::string> validate_absolute_url(std::string_view url) {
  const auto parsed = base::parse_url(url);
  if (!parsed)
    return fmt::format("url '{}' is not a valid URL: {}", url, base::url_error_text(parsed.error()));
  const std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https")
    return fmt::format("url '{}' must use http or https, not '{}'", url, scheme);
  return std::nullopt;
}

}  // namespace wire

}  // namespace corvane::mcp::tools
