#pragma once
// The error value of the network module: a fixed message naming what failed, and the lower-level
// reason (an I/O error, a parse error) when there is one.

#include <string>
#include <string_view>

namespace corvane::network {

struct Error {
  std::string message;
  std::string cause;  // empty when there is none

  // "message: cause", or the message alone.
  std::string full_text() const { return cause.empty() ? message : message + ": " + cause; }
  bool operator==(const Error&) const = default;
};

// `text` in double quotes with quotes, backslashes, tab, CR and LF escaped and other unprintable
// characters as \u{hex}, the form logs and error texts use to show outside input unambiguously.
std::string debug_quoted(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_well_formed_utf8(std::string_view bytes);

}  // namespace corvane::network
