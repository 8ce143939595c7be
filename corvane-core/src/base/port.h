#pragma once
// A decimal port as the wire and the command lines write it.

#include <cstdint>
#include <expected>
#include <string_view>

namespace corvane::base {

// An unsigned decimal port up to 65535, one leading '+' allowed, leading zeros too; on failure why:
// "cannot parse integer from empty string", "invalid digit found in string" or "number too large
// to fit in target type".
constexpr std::expected<std::uint16_t, std::string_view> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string_view("cannot parse integer from empty string"));
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string_view("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::unexpected(std::string_view("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace corvane::base
