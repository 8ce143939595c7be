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
// Canonical input only: padding where due, no stray bits, nothing outside the alphabet (white space
// included).
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace corvane::base
