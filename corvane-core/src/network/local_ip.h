#pragma once
// The IPv4 address other devices on the local network should use to reach this machine.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::network::local_ip {

inline constexpr unsigned kFlagUp = 0x1;
inline constexpr unsigned kFlagLoopback = 0x8;
inline constexpr unsigned kFlagPointToPoint = 0x10;

// One entry of the interface-address list, as far as the choice needs it.
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;
  std::optional<uint32_t> ipv4;  // host byte order; absent for other families or no address
};

// The best address of the list: on an up interface that is neither loopback nor point-to-point,
// not 0.0.0.0, 127/8 or multicast; routable before link-local, "en" interfaces before others,
// the first listed among equals.
std::optional<std::string> choose_local_ip(std::span<const InterfaceAddress> entries);

// Asks the operating system afresh on every call; absent when nothing suitable is found.
std::optional<std::string> local_ip();

}  // namespace corvane::network::local_ip
