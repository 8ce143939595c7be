// Remembering which clients completed a handshake, to tell a refused certificate from a closed connection.

#include "state/hosts/certificate_rejections.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/unicode.h"

namespace corvane::state {
namespace {

struct Address {
  std::string text;
  bool loopback = false;
};

Address parse_address(std::string_view peer_ip) {
  const std::string text(peer_ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return {text, (ntohl(v4.s_addr) >> 24) == 127};
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {text, false};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4, out, sizeof out);
    return {out, (ntohl(v4.s_addr) >> 24) == 127};
  }
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, out, sizeof out);
  return {out, IN6_IS_ADDR_LOOPBACK(&v6) != 0};
}

// One text per (client, host); the NUL separators cannot occur in any of the parts' meaning.
std::string pair_key(const RejectingClient& client, std::string_view host) {
  std::string key = std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ApplicationClient>) {
          return std::string("a\0", 2) + c.name;
        } else if constexpr (std::is_same_v<T, SimulatorApplicationClient>) {
          return std::string("s\0", 2) + c.device_id + std::string(1, '\0') + c.name;
        } else {
          return std::string("i\0", 2) + c.address;
        }
      },
      client);
  key += '\0';
  key += base::ascii_lowercase(host);
  return key;
}

}  // namespace

RejectingClient rejecting_client(std::string_view peer_ip, std::optional<std::string_view> application_name,
                                 const std::optional<SimulatorDevice>& simulator) {
  Address address = parse_address(peer_ip);
  if (application_name && address.loopback) {
    const std::string_view name = base::trim_white_space(*application_name);
    if (!name.empty()) {
      if (simulator) return SimulatorApplicationClient{simulator->id, std::string(name)};
      return ApplicationClient{std::string(name)};
    }
  }
  return AddressClient{std::move(address.text)};
}

std::string refused_connect_url(std::string_view host, uint16_t port) {
  return fmt::format("https://{}:{}", host, port);
}

void CertificateRejections::note_accepted(const RejectingClient& client, std::string_view host) {
  std::string key = pair_key(client, host);
  std::lock_guard lock(mu_);
  if (accepted_.size() >= kMaxPairs && !accepted_.contains(key)) {
    auto oldest = std::min_element(accepted_.begin(), accepted_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    accepted_.erase(oldest);
  }
  accepted_.insert_or_assign(std::move(key), next_acceptance_++);
}

bool CertificateRejections::is_refusal(const RejectingClient& client, std::string_view host,
                                       bool closed_without_alert) {
  const std::string key = pair_key(client, host);
  std::lock_guard lock(mu_);
  if (accepted_.empty()) return true;
  if (closed_without_alert) return !accepted_.contains(key);
  accepted_.erase(key);
  return true;
}

bool CertificateRejections::counts_as_refusal(const CertificateRejection& rejection) {
  const RejectingClient client = rejecting_client(
      rejection.peer_ip,
      rejection.application_name ? std::optional<std::string_view>(*rejection.application_name)
                                 : std::nullopt,
      rejection.simulator);
  return is_refusal(client, rejection.host, rejection.closed_without_alert);
}

void CertificateRejections::forget_all() {
  std::lock_guard lock(mu_);
  accepted_.clear();
}

std::size_t CertificateRejections::size() const {
  std::lock_guard lock(mu_);
  return accepted_.size();
}

}  // namespace corvane::state
