// Who sent a request, as block rules see it, and the compiled client scope of a block rule.

#include "rules/client_target.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "base/unicode.h"

namespace corvane::rules {

IpAddress IpAddress::v4_from(std::array<uint8_t, 4> octets) {
  IpAddress out;
  std::memcpy(out.bytes.data(), octets.data(), 4);
  return out;
}

IpAddress IpAddress::v6_from(std::array<uint8_t, 16> octets) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(octets.data(), kMappedPrefix, 12) == 0)
    return v4_from({octets[12], octets[13], octets[14], octets[15]});
  IpAddress out;
  out.v6 = true;
  out.bytes = octets;
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string and refuses anything around the address.
  if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, owned.c_str(), v4.data()) == 1) return v4_from(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, owned.c_str(), v6.data()) == 1) return v6_from(v6);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool CompiledClientTarget::matches(const ClientContext& client) const {
  if (const auto* app = std::get_if<Application>(&value))
    return client.app_name.has_value() && *client.app_name == app->name;
  return client.remote_ip.has_value() && *client.remote_ip == std::get<RemoteIp>(value).ip;
}

namespace client_target {

std::expected<std::optional<CompiledClientTarget>, std::string> compile(
    const std::optional<models::BlockClientTarget>& target) {
  if (!target) return std::optional<CompiledClientTarget>{};
  if (const auto* remote = std::get_if<models::BlockClientTarget::RemoteIp>(&target->value)) {
    const auto ip = IpAddress::parse(base::trim_white_space(remote->ip));
    if (!ip)
      return std::unexpected(fmt::format(
          "Client IP '{}' is not a valid IP address; give one device's exact address, such as 192.168.1.5",
          remote->ip));
    return CompiledClientTarget{CompiledClientTarget::RemoteIp{*ip}};
  }
  const auto& app = std::get<models::BlockClientTarget::Application>(target->value);
  const std::string_view name = base::trim_white_space(app.name);
  if (name.empty()) return std::unexpected(std::string("Client application name cannot be empty"));
  return CompiledClientTarget{CompiledClientTarget::Application{std::string(name)}};
}

}  // namespace client_target

}  // namespace corvane::rules
