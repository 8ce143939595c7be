#include "network/config.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace corvane::network::config {

std::string format_host_port_authority(std::string_view host, uint16_t port) {
  if (!host.empty() && host.front() != '[' && host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string ParentProxy::target() const {
  return format_host_port_authority(host, port);
}

namespace {

bool host_in_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool NetworkConfig::should_bypass(std::string_view host) const {
  if (host == "::1" || host == "127.0.0.1" || base::ascii_lowercase(host) == "localhost") return true;
  const std::string lowered_host = base::ascii_lowercase(host);
  for (const std::string& entry : no_proxy_hosts) {
    std::string_view pattern = entry;
    while (!pattern.empty() && pattern.front() == '*') pattern.remove_prefix(1);
    if (pattern.empty()) continue;
    std::string lowered = base::ascii_lowercase(pattern);
    std::string_view domain = lowered;
    if (domain.front() == '.') domain.remove_prefix(1);
    if (host_in_domain(lowered_host, domain)) return true;
  }
  return false;
}

}  // namespace corvane::network::config
