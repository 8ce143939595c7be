#pragma once
// The kernel's table of TCP sockets, asked for the sockets between two endpoints: the first step of
// finding which process holds a client's socket (make_process_facts). Both forms block on the
// kernel: callers use the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "platform/process_facts.h"

namespace corvane::platform {

// One end of a TCP connection as the socket tables hold it. An IPv4 address is kept in its mapped
// form, ::ffff:a.b.c.d, so an IPv4 socket and an IPv6 one connected to mapped addresses compare alike.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};  // in network order
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
  bool is_v4_mapped() const;
};
TcpEndpoint to_tcp_endpoint(const Ipv4Endpoint& endpoint);

// The inodes of the live TCP sockets between the two endpoints, in either order (both ends when
// both are on this machine), as /proc/{pid}/fd links name them: "socket:[inode]". A socket waiting
// out TIME_WAIT has none and is left out.
// Over sock_diag netlink, one exact lookup per direction; fails with the errno when netlink is
// refused or answers with an error other than "no such socket".
std::expected<std::vector<uint64_t>, int> diag_sockets_between(const TcpEndpoint& first,
                                                               const TcpEndpoint& second);
// From the text of /proc/net/tcp (for IPv4 pairs) and /proc/net/tcp6, the form used where netlink is
// refused (a sandbox, a kernel built without sock_diag); an unreadable table gives none.
std::vector<uint64_t> table_sockets_between(const TcpEndpoint& first, const TcpEndpoint& second);

}  // namespace corvane::platform
