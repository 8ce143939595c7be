#pragma once
// The test process's own sockets, found by their local address in /proc/self/fd, and whether a
// program started now would inherit them.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

struct LocalAddress {
  int family = AF_UNSPEC;
  std::uint16_t port = 0;  // TCP
  std::string path;        // Unix: the path bound, not where it was renamed to
};

// Every descriptor that is a socket with a local address, and that address.
inline std::vector<std::pair<int, LocalAddress>> open_sockets() {
  std::vector<std::pair<int, LocalAddress>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    LocalAddress local;
    local.family = address.ss_family;
    if (address.ss_family == AF_INET)
      local.port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    else if (address.ss_family == AF_INET6)
      local.port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    else if (address.ss_family == AF_UNIX && length > sizeof(sa_family_t))
      local.path = reinterpret_cast<const sockaddr_un&>(address).sun_path;
    found.emplace_back(fd, std::move(local));
  }
  return found;
}

// The listener on `port` and the connections it accepted (their local port is the same).
inline std::vector<int> tcp_sockets_on_port(std::uint16_t port) {
  std::vector<int> fds;
  for (const auto& [fd, local] : open_sockets())
    if ((local.family == AF_INET || local.family == AF_INET6) && local.port == port) fds.push_back(fd);
  return fds;
}

// The Unix listeners bound in `folder` and the connections they accepted.
inline std::vector<int> unix_sockets_in(const std::filesystem::path& folder) {
  std::vector<int> fds;
  for (const auto& [fd, local] : open_sockets())
    if (local.family == AF_UNIX && std::filesystem::path(local.path).parent_path() == folder)
      fds.push_back(fd);
  return fds;
}

// Descriptors of `fds` that a program started now would inherit.
inline std::vector<int> inherited(const std::vector<int>& fds) {
  std::vector<int> left_open;
  for (const int fd : fds)
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) left_open.push_back(fd);
  return left_open;
}

}  // namespace corvane::testing
