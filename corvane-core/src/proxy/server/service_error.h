#pragma once
// The one error a client connection's request service returns instead of an answer: the
// connection is then closed without writing anything for that request.

#include <string>

namespace corvane::proxy {

class ProxyServiceError {
 public:
  explicit ProxyServiceError(std::string reason) : reason_(std::move(reason)) {}

  // A block rule whose action is to drop the connection.
  static ProxyServiceError blocked(std::string_view rule_id);

  // The display form is the reason alone.
  const std::string& reason() const { return reason_; }

  bool operator==(const ProxyServiceError&) const = default;

 private:
  std::string reason_;
};

}  // namespace corvane::proxy
