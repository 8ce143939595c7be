// The network settings as the outbound side reads them.

#include "network/config.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/unicode.h"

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

std::expected<void, std::string> NetworkConfig::validate() const {
  const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  const auto blank = [](std::string_view text) { return base::trim_white_space(text).empty(); };
  if (parent_proxy) {
    const ParentProxy& parent = *parent_proxy;
    if (blank(parent.host)) return fail("parent proxy host must not be empty");
    if (parent.port == 0) return fail("parent proxy port must be between 1 and 65535");
    // Only an empty name is refused: white space is a legitimate part of a credential.
    if (parent.username && parent.username->empty()) return fail("parent proxy username must not be empty");
    if (parent.password && parent.password->empty()) return fail("parent proxy password must not be empty");
    if (parent.username.has_value() != parent.password.has_value())
      return fail("parent proxy username and password must either both be set or both be omitted");
  }
  for (const std::string& entry : no_proxy_hosts) {
    if (blank(entry)) return fail("no_proxy hosts must not contain empty entries");
  }
  return {};
}

}  // namespace corvane::network::config
