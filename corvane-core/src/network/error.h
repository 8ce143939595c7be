#pragma once
// The error value of the network module: a fixed message naming what failed, and the lower-level
// reason (an I/O error, a parse error) when there is one.

#include <string>

namespace corvane::network {

struct Error {
  std::string message;
  std::string cause;  // empty when there is none

  // "message: cause", or the message alone.
  std::string full_text() const { return cause.empty() ? message : message + ": " + cause; }
  bool operator==(const Error&) const = default;
};

}  // namespace corvane::network
