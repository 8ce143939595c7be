#pragma once
// Who sent a request, as block rules see it, and the compiled client scope of a block rule.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/block_rule.h"

namespace corvane::rules {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is always held as the IPv4
// address, so a rule for one form matches a client seen in the other.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static IpAddress v4_from(std::array<uint8_t, 4> octets);
  static IpAddress v6_from(std::array<uint8_t, 16> octets);
  // Dotted-decimal IPv4 or standard IPv6 text, without brackets, port or zone.
  static std::optional<IpAddress> parse(std::string_view text);

  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Built by the request handlers from the client connection.
struct ClientContext {
  std::optional<std::string> app_name;  // the identified local application, as the sources list shows it
  std::optional<IpAddress> remote_ip;   // the peer address, without its port

  ClientContext() = default;
  ClientContext(std::optional<IpAddress> peer, std::optional<std::string> app)
      : app_name(std::move(app)), remote_ip(peer) {}
};

struct CompiledClientTarget {
  struct Application {
    std::string name;  // trimmed; compared exactly
  };
  struct RemoteIp {
    IpAddress ip;
  };
  std::variant<Application, RemoteIp> value;

  bool matches(const ClientContext& client) const;
};

namespace client_target {

// None when no target was given. Failures: "Client IP '{}' is not a valid IP address; give one
// device's exact address, such as 192.168.1.5" (the ip as stored) and "Client application name
// cannot be empty".
std::expected<std::optional<CompiledClientTarget>, std::string> compile(
    const std::optional<models::BlockClientTarget>& target);

}  // namespace client_target

}  // namespace corvane::rules
