#pragma once
// The error value of the certificate code: the sentence meant for the user, and the lower-level
// failure under it when there is one (an operating-system error, the TLS library's message).

#include <string>
#include <utility>

namespace corvane::certs {

struct Error {
  Error() = default;
  explicit Error(std::string message, std::string cause = {})
      : message(std::move(message)), cause(std::move(cause)) {}

  std::string message;
  std::string cause;  // empty when there is none

  // A failure whose own message is `outer`, carrying this one as its cause.
  Error with_context(std::string outer) const { return Error{std::move(outer), full_text()}; }
  // "message: cause", or the message alone.
  std::string full_text() const { return cause.empty() ? message : message + ": " + cause; }
  bool operator==(const Error&) const = default;
};

}  // namespace corvane::certs
