#pragma once
// The network settings as the outbound side reads them: parent proxy, no-proxy hosts, resolver
// choice and answer lifetimes, and the PROXY prelude switch. The JSON forms and the settings file
// live in network/config_json.h, so that dialers need not see the JSON machinery; the field lists
// below are declared here and defined there.

#include <chrono>
#include <cstdint>
#include <expected>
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

  static constexpr std::string_view kName = "ParentProxy";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit);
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
  // The text of the first rule the record breaks, in a fixed order.
  std::expected<void, std::string> validate() const;
  bool operator==(const NetworkConfig&) const = default;

  static constexpr std::string_view kName = "NetworkConfig";
  static constexpr bool kObjectOnly = true;
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit);
};

// host:port; a non-empty host that does not start with "[" and holds a ":" is bracketed.
std::string format_host_port_authority(std::string_view host, uint16_t port);

}  // namespace corvane::network::config
