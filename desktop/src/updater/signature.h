#pragma once
// The minisign check an update passes before it is installed. The key and the signature arrive as
// one-line Base64 boxes of the minisign files; the check runs on the whole file in memory.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvane::updater::signature {

// The decoded file as text, or "not base64: {error}" / "not text".
std::expected<std::string, std::string> decode_box(std::string_view text);

// Strict standard Base64 (canonical padding and trailing bits); the error is the decoder's message.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Success, or the text of the first step that refused.
std::expected<void, std::string> verify(std::span<const std::uint8_t> bytes, std::string_view public_key_text,
                                        std::string_view signature_text);

}  // namespace corvane::updater::signature
