#pragma once
// Standard Base64 (RFC 4648 section 4): "+" and "/", "=" padding, no line breaks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

std::string base64_encode(std::span<const uint8_t> bytes);
// Padded input only; any character outside the alphabet (white space included) fails.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace corvane::base
