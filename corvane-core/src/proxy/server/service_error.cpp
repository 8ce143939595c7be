// The request service's one error.

#include "proxy/server/service_error.h"

#include <fmt/format.h>

namespace corvane::proxy {

ProxyServiceError ProxyServiceError::blocked(std::string_view rule_id) {
  return ProxyServiceError(fmt::format("Connection closed by block list rule {}", rule_id));
}

}  // namespace corvane::proxy
