#pragma once
// Whether a request is addressed to the proxy's own listener. Forwarding one would have the proxy
// connect to itself and send the request again, which would do the same, until a connection limit
// ends the chain with a recorded exchange for every link.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/snapshot.h"

namespace corvane::proxy::pipeline {

// Addresses of this machine's interfaces, IPv4 and IPv6, without scope ids (an IPv4-mapped one as
// IPv4).
using InterfaceAddresses = std::vector<boost::asio::ip::address>;

// Asks the operating system; empty when the list cannot be read.
InterfaceAddresses list_interface_addresses();

// The interface list, asked afresh at most once per `refresh`: interfaces come and go (a laptop
// joins another network), and asking on every request would cost a system call each.
class InterfaceAddressCache {
 public:
  using Lister = std::function<InterfaceAddresses()>;
  InterfaceAddressCache(std::chrono::nanoseconds refresh, const base::Clock& clock,
                        Lister lister = list_interface_addresses);

  std::shared_ptr<const InterfaceAddresses> get() const;

 private:
  struct Taken {
    base::MonoTime taken{};
    std::shared_ptr<const InterfaceAddresses> addresses;
  };
  const std::chrono::nanoseconds refresh_;
  const base::Clock& clock_;
  const Lister lister_;
  mutable base::Snapshot<Taken> snapshot_;
};

inline constexpr std::chrono::seconds kInterfaceRefresh{30};

// The process's cache on the real clock.
const InterfaceAddressCache& process_interface_addresses();

// The answer to a request refused for that.
inline constexpr const char* kAddressedToProxyText = "Request addressed to the proxy itself";

// Whether a connection to `destination` would come back to the listener whose end of a client
// connection is `proxy`: the proxy's port on the proxy's own address, an unspecified address
// (0.0.0.0, ::, which connect to this machine), a loopback address or an interface address. One
// of those the listener is not bound to does not reach it, but nothing else of this machine can
// answer on the proxy's port there either, so refusing it loses nothing.
bool addressed_to_proxy(const boost::asio::ip::tcp::endpoint& destination,
                        const boost::asio::ip::tcp::endpoint& proxy, const InterfaceAddresses& local);

// The same against the process's interface list, looked at only on the proxy's port.
bool addressed_to_proxy(const boost::asio::ip::tcp::endpoint& destination,
                        const boost::asio::ip::tcp::endpoint& proxy);

}  // namespace corvane::proxy::pipeline
