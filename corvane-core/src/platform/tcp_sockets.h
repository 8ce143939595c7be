#pragma once
// The kernel's table of TCP sockets, asked for the socket from one endpoint to another: the first
// step of finding which process holds a client's socket (make_process_facts), and of telling which
// user a local client runs as. Every form blocks on the kernel: callers use the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/process_facts.h"

namespace corvane::platform {

// One end of a TCP connection as the socket tables hold it. An IPv4 address is kept in its mapped
// form, ::ffff:a.b.c.d, so an IPv4 socket and an IPv6 one connected to mapped addresses compare alike.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};  // in network order
  uint16_t port = 0;
  auto operator<=>(const TcpEndpoint&) const = default;
  bool is_v4_mapped() const;
};
TcpEndpoint to_tcp_endpoint(const Ipv4Endpoint& endpoint);

// A live socket: its inode, as /proc/{pid}/fd links name it ("socket:[inode]"), and the user that
// made it. A socket waiting out TIME_WAIT has no inode and is never one.
struct TcpSocket {
  uint64_t inode = 0;
  uint32_t uid = 0;
  bool operator==(const TcpSocket&) const = default;
};

// The socket whose own end is `local` and far end `remote`, over sock_diag netlink: one exact
// lookup of the IPv4 table, and of the IPv6 one (where an IPv4 pair may also be held by a socket
// connected to the mapped addresses). None when there is no such socket; the errno when netlink is
// refused or answers with an error other than "no such socket". One netlink socket per thread is
// kept for the lookups that follow.
std::expected<std::optional<TcpSocket>, int> diag_socket(const TcpEndpoint& local, const TcpEndpoint& remote);

// /proc/net/tcp and tcp6 as they read at one moment: the form used where netlink is refused (a
// sandbox, a kernel built without sock_diag). Read once, asked for many sockets.
class TcpTable {
 public:
  // Unreadable tables give an empty one.
  static TcpTable read();
  // The rows of one table's text.
  void add_text(std::string_view text);
  std::optional<TcpSocket> find(const TcpEndpoint& local, const TcpEndpoint& remote) const;

 private:
  struct Row {
    TcpEndpoint local;
    TcpEndpoint remote;
    TcpSocket socket;
  };
  std::vector<Row> rows_;  // sorted by their two ends
};

// Over netlink, or from the tables where netlink is refused.
std::optional<TcpSocket> find_tcp_socket(const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace corvane::platform
