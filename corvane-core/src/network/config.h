#pragma once
// The network settings as the outbound side reads them: parent proxy, no-proxy hosts, resolver
// choice and answer lifetimes, and the PROXY prelude switch. Reading, writing and validating the
// record belong with the other settings records; this is the plain data plus the two decisions
// every dial needs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::network::config {

// Whole seconds, unsigned as stored in the settings file.
using Seconds = std::chrono::duration<uint64_t>;

enum class ParentProxyKind {
  Http,    // tunnel with HTTP CONNECT
  Socks5,  // SOCKS5 negotiation
};

struct ParentProxy {
  ParentProxyKind kind = ParentProxyKind::Http;
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  // host:port, with an IPv6 literal in brackets.
  std::string target() const;
  bool operator==(const ParentProxy&) const = default;
};

struct NetworkConfig {
  std::optional<ParentProxy> parent_proxy;
  std::vector<std::string> no_proxy_hosts;
  bool use_builtin_resolver = false;
  Seconds dns_positive_ttl_max{300};
  Seconds dns_negative_ttl{15};
  bool accept_proxy_protocol = false;

  // True when a connection to `host` (no port) must not use the parent proxy: loopback names
  // always, then the first no-proxy entry that matches the host or one of its parent domains.
  bool should_bypass(std::string_view host) const;
  bool operator==(const NetworkConfig&) const = default;
};

// host:port; a non-empty host that does not start with "[" and holds a ":" is bracketed.
std::string format_host_port_authority(std::string_view host, uint16_t port);

}  // namespace corvane::network::config
