// Argument checks that IPC commands and the proxy start path run before touching the network.

#include "error/validation.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace corvane::error::validation {

std::expected<void, ProxyError> validate_host(std::string_view host) {
  if (base::trim_white_space(host).empty())
    return std::unexpected(ProxyError::invalid_input("Host cannot be empty"));
  return {};
}

std::expected<void, ProxyError> validate_port(uint16_t port) {
  if (port < kMinPort) {
    return std::unexpected(ProxyError::invalid_port(fmt::format(
        "Port {} is below minimum allowed port {}. Use a port >= {}.", port, kMinPort, kMinPort)));
  }
  return {};
}

}  // namespace corvane::error::validation
