// The kernel's table of TCP sockets, over sock_diag netlink or from /proc/net/tcp and tcp6.

#include "platform/tcp_sockets.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "platform/owned_fd.h"

namespace corvane::platform {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

TcpEndpoint mapped_endpoint(const uint8_t* ipv4, uint16_t port) {
  TcpEndpoint endpoint;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), endpoint.address.begin());
  std::memcpy(endpoint.address.data() + 12, ipv4, 4);
  endpoint.port = port;
  return endpoint;
}

// One exact lookup of the socket whose local end is `local` and remote end `remote`, asked of the
// `family` table. The kernel answers inside the send, so the receive never waits.
std::expected<std::optional<TcpSocket>, int> diag_lookup(int netlink, uint8_t family,
                                                         const TcpEndpoint& local, const TcpEndpoint& remote,
                                                         uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  auto& id = request.body.id;
  id.idiag_sport = htons(local.port);
  id.idiag_dport = htons(remote.port);
  const std::size_t offset = family == AF_INET ? 12 : 0;
  std::memcpy(id.idiag_src, local.address.data() + offset, 16 - offset);
  std::memcpy(id.idiag_dst, remote.address.data() + offset, 16 - offset);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(errno);

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t received = ::recv(netlink, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return std::unexpected(errno);
    // The walk NLMSG_OK and NLMSG_NEXT do, in unsigned arithmetic: the macros compare the signed
    // remaining length with the unsigned message length, which clang rightly warns of.
    const std::size_t total = static_cast<std::size_t>(received);
    for (std::size_t at = 0; total - at >= sizeof(nlmsghdr);) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + at);
      if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - at) break;
      at += NLMSG_ALIGN(header->nlmsg_len);
      if (at > total) at = total;
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(EPROTO);
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        if (error == ENOENT) return std::nullopt;
        return std::unexpected(error == 0 ? EPROTO : error);
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::unexpected(EPROTO);
      // The lookup falls back to a listener on the local end; only the exact pair counts.
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      const auto end = [&](const uint32_t* address, uint16_t port) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(address);
        if (message->idiag_family == AF_INET) return mapped_endpoint(bytes, ntohs(port));
        TcpEndpoint endpoint;
        std::memcpy(endpoint.address.data(), bytes, 16);
        endpoint.port = ntohs(port);
        return endpoint;
      };
      if (message->idiag_state == TCP_LISTEN || message->idiag_inode == 0 ||
          end(message->id.idiag_src, message->id.idiag_sport) != local ||
          end(message->id.idiag_dst, message->id.idiag_dport) != remote) {
        return std::nullopt;
      }
      return TcpSocket{message->idiag_inode, message->idiag_uid};
    }
  }
}

template <class T>
bool parse_hex(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" of /proc/net/tcp or the 32-digit form of /proc/net/tcp6. The kernel prints each
// 32-bit word of the address as the number its bytes make in the machine's order, so copying the
// number back restores the bytes.
std::optional<TcpEndpoint> parse_table_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  if (address.size() != 8 && address.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    uint32_t value = 0;
    if (!parse_hex(address.substr(word * 8, 8), value)) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  uint16_t port = 0;
  if (!parse_hex(text.substr(colon + 1), port)) return std::nullopt;
  if (address.size() == 8) return mapped_endpoint(bytes.data(), port);
  return TcpEndpoint{bytes, port};
}

std::string read_whole_file(const char* path) {
  const OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string bytes;
  if (!fd.open()) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return bytes;
  }
}

}  // namespace

bool TcpEndpoint::is_v4_mapped() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin());
}

TcpEndpoint to_tcp_endpoint(const Ipv4Endpoint& endpoint) {
  return mapped_endpoint(endpoint.address.data(), endpoint.port);
}

std::expected<std::optional<TcpSocket>, int> diag_socket(const TcpEndpoint& local,
                                                         const TcpEndpoint& remote) {
  // One socket per thread, kept: a lookup runs on every local connection. Its sequence numbers keep
  // rising across lookups, so a late answer to an earlier one is never taken for the current one;
  // after any failure the socket is dropped and the next lookup opens a new one.
  struct Netlink {
    OwnedFd fd;
    uint32_t sequence = 0;
  };
  thread_local Netlink netlink;
  if (!netlink.fd.open()) {
    netlink.fd = OwnedFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.fd.open()) return std::unexpected(errno);
  }
  // An IPv4 pair may be held by an IPv4 socket or by an IPv6 one connected to the mapped
  // addresses; the IPv6 table is asked only when the IPv4 one has neither.
  const bool v4 = local.is_v4_mapped() && remote.is_v4_mapped();
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    if (family == AF_INET && !v4) continue;
    auto found = diag_lookup(netlink.fd.get(), family, local, remote, ++netlink.sequence);
    if (!found) {
      netlink.fd.reset();
      return std::unexpected(found.error());
    }
    if (*found) return found;
  }
  return std::nullopt;
}

TcpTable TcpTable::read() {
  TcpTable table;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) table.add_text(read_whole_file(path));
  return table;
}

void TcpTable::add_text(std::string_view text) {
  bool header = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (std::exchange(header, false)) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> fields;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < fields.size()) {
      pos = line.find_first_not_of(' ', pos);
      if (pos == std::string_view::npos) break;
      const auto stop = std::min(line.find(' ', pos), line.size());
      fields[count++] = line.substr(pos, stop - pos);
      pos = stop;
    }
    if (count < fields.size()) continue;
    TcpSocket socket;
    const auto number = [](std::string_view field, auto& value) {
      const auto [last, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
      return ec == std::errc() && last == field.data() + field.size();
    };
    const auto local = parse_table_endpoint(fields[1]);
    const auto remote = parse_table_endpoint(fields[2]);
    // A listener shares its local end with the sockets it accepted; only connections count.
    constexpr std::string_view kListen = "0A";
    if (!local || !remote || fields[3] == kListen || !number(fields[7], socket.uid) ||
        !number(fields[9], socket.inode) || socket.inode == 0)
      continue;
    rows_.push_back({*local, *remote, socket});
  }
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    return std::tie(a.local, a.remote) < std::tie(b.local, b.remote);
  });
}

std::optional<TcpSocket> TcpTable::find(const TcpEndpoint& local, const TcpEndpoint& remote) const {
  const auto at =
      std::lower_bound(rows_.begin(), rows_.end(), std::tie(local, remote),
                       [](const Row& row, const auto& key) { return std::tie(row.local, row.remote) < key; });
  if (at == rows_.end() || at->local != local || at->remote != remote) return std::nullopt;
  return at->socket;
}

std::optional<TcpSocket> find_tcp_socket(const TcpEndpoint& local, const TcpEndpoint& remote) {
  if (auto asked = diag_socket(local, remote)) return *asked;
  return TcpTable::read().find(local, remote);
}

}  // namespace corvane::platform
