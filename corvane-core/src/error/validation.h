#pragma once
// Argument checks that IPC commands and the proxy start path run before touching the network.

#include <cstdint>
#include <expected>
#include <string_view>

#include "error/proxy_error.h"

namespace corvane::error::validation {

inline constexpr uint16_t kMinPort = 1024;

// Rejects a host that is empty once Unicode white space is trimmed; passes anything else unchanged.
std::expected<void, ProxyError> validate_host(std::string_view host);
// Ports below kMinPort are refused.
std::expected<void, ProxyError> validate_port(uint16_t port);

}  // namespace corvane::error::validation
