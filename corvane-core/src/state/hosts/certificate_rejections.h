#pragma once
// Tells a client that refused the interception certificate from one that merely closed a
// connection it no longer needed: it remembers the (client, host) pairs that completed a handshake
// on the interception certificate before. Memory only, bounded, forgotten when the CA changes.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "http/headers.h"
#include "models/sources.h"

namespace corvane::state {

using models::SimulatorDevice;

struct ApplicationClient {
  std::string name;
  bool operator==(const ApplicationClient&) const = default;
};
struct SimulatorApplicationClient {
  std::string device_id;
  std::string name;
  bool operator==(const SimulatorApplicationClient&) const = default;
};
struct AddressClient {
  std::string address;  // canonical text; an IPv4-mapped IPv6 address in its IPv4 form
  bool operator==(const AddressClient&) const = default;
};
using RejectingClient = std::variant<ApplicationClient, SimulatorApplicationClient, AddressClient>;

// A loopback peer with a (non-blank) application name is that application, inside its simulator
// when one is known; any other peer is its address. `peer_ip` is the peer's IP address as text.
RejectingClient rejecting_client(std::string_view peer_ip, std::optional<std::string_view> application_name,
                                 const std::optional<SimulatorDevice>& simulator);

// A client handshake on the interception certificate that failed with a certificate alert or an
// end of stream.
struct CertificateRejection {
  http::HeaderList headers;  // of the CONNECT that opened the tunnel
  std::string peer_ip;
  std::string host;
  std::optional<std::string> application_name;
  std::optional<SimulatorDevice> simulator;
  uint16_t port = 0;
  bool closed_without_alert = false;
};
// What interception reports of such a handshake.
using RejectionReport = CertificateRejection;

// The url a refused tunnel is recorded under: "https://{host}:{port}", host as given.
std::string refused_connect_url(std::string_view host, uint16_t port);

class CertificateRejections {
 public:
  static constexpr std::size_t kMaxPairs = 2048;

  void note_accepted(const RejectingClient& client, std::string_view host);
  // True when the failure counts as a refusal of the certificate. A certificate alert also
  // forgets the pair.
  bool is_refusal(const RejectingClient& client, std::string_view host, bool closed_without_alert);
  // Identifies the client of a failed handshake and asks is_refusal; the caller records the
  // refused tunnel as traffic when this is true.
  bool counts_as_refusal(const CertificateRejection& rejection);
  void forget_all();

  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint64_t> accepted_;  // pair key -> acceptance number
  uint64_t next_acceptance_ = 0;
};

}  // namespace corvane::state
