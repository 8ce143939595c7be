#pragma once
// A port of 127.0.0.1 that nothing listens on now, for a listener a program opens a moment later.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace corvane::testing {

namespace free_port_detail {

// Whether `port` (0: one the system picks) could be bound just now; the port bound, or 0.
inline uint16_t bind_once(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  socklen_t size = sizeof at;
  uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
    bound = ntohs(at.sin_port);
  ::close(fd);
  return bound;
}

}  // namespace free_port_detail

// The port is below the range the system hands out to outgoing connections: a port from bind(0)
// lies in that range, and on a busy machine another program's next connection can take it as its
// own end before the listener opens there. Where that range starts too low to leave room, or no
// port below it is free, it is one from bind(0) after all.
inline uint16_t free_listening_port() {
  int first_handed_out = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> first_handed_out;
  const int top = (first_handed_out > 65536 ? 65536 : first_handed_out) - 1;
  if (top > 10000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> port_of(10000, top);
    for (int tries = 0; tries < 200; ++tries)
      if (const uint16_t port = free_port_detail::bind_once(static_cast<uint16_t>(port_of(pick))))
        return port;
  }
  return free_port_detail::bind_once(0);
}

}  // namespace corvane::testing
