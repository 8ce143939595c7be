// Naming local clients from the process facts of this machine.

#include "proxy/clients/client_identifier.h"

#include "proxy/clients/client_info.h"

namespace corvane::proxy {
namespace {

std::optional<platform::Ipv4Endpoint> ipv4_of(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (!address.is_v4()) return std::nullopt;
  return platform::Ipv4Endpoint{address.to_v4().to_bytes(), endpoint.port()};
}

}  // namespace

ClientIdentifier process_client_identifier(std::shared_ptr<platform::ProcessFacts> facts) {
  return [facts = std::move(facts)](const boost::asio::ip::tcp::endpoint& client,
                                    const boost::asio::ip::tcp::endpoint& local,
                                    uint64_t accepted_socket) -> std::optional<client_info::ClientInfo> {
    const auto client_v4 = ipv4_of(client);
    const auto local_v4 = ipv4_of(local);
    // Only IPv4 sockets are looked up: an IPv6 endpoint, IPv4-mapped ones included, finds nothing.
    if (!client_v4 || !local_v4) return std::nullopt;
    return client_info::resolve_client_info(*client_v4, *local_v4, *facts, accepted_socket);
  };
}

}  // namespace corvane::proxy
