// The process facts of Linux, read from /proc: socket owners, executables, names, parents and environments.

#include <dirent.h>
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
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/process_facts.h"
#include "platform/tcp_sockets.h"

namespace corvane::platform {
namespace {

// How a /proc file ends: files the kernel formats in one piece ("stat", "comm") hand over all they
// hold in the first read that has room for it, so a shorter read is the end and saves the read that
// would return nothing; the others are read until a read returns nothing.
enum class ProcRead { Whole, UntilEmpty };

// The whole of a small /proc file, relative to `dir_fd` (or absolute); none when it cannot be read.
std::optional<std::string> read_proc_file(int dir_fd, const char* path,
                                          ProcRead mode = ProcRead::UntilEmpty) {
  const OwnedFd fd(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (mode == ProcRead::Whole && static_cast<std::size_t>(n) < sizeof buffer) return bytes;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return bytes;
  }
}

std::optional<std::string> read_link(int dir_fd, const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlinkat(dir_fd, path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// "{pid}/{leaf}", relative to the /proc descriptor, or "/proc/{pid}/{leaf}" when there is none.
std::string proc_path(int proc_fd, int pid, std::string_view leaf) {
  std::string path = proc_fd >= 0 ? std::string() : std::string("/proc/");
  path += std::to_string(pid);
  path += '/';
  path += leaf;
  return path;
}

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

TcpEndpoint mapped(const uint8_t* ipv4, uint16_t port) {
  TcpEndpoint endpoint;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), endpoint.address.begin());
  std::memcpy(endpoint.address.data() + 12, ipv4, 4);
  endpoint.port = port;
  return endpoint;
}

void add_once(std::vector<uint64_t>& inodes, uint64_t inode) {
  if (inode != 0 && std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
}

// One exact lookup of the socket whose local end is `local` and remote end `remote`, asked of the
// `family` table. The kernel answers inside the send, so the receive never waits.
std::expected<std::optional<uint64_t>, int> diag_lookup(int netlink, uint8_t family, const TcpEndpoint& local,
                                                        const TcpEndpoint& remote, uint32_t sequence) {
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
    for (std::size_t offset = 0; total - offset >= sizeof(nlmsghdr);) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
      if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - offset) break;
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (offset > total) offset = total;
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
        if (message->idiag_family == AF_INET) return mapped(bytes, ntohs(port));
        TcpEndpoint endpoint;
        std::memcpy(endpoint.address.data(), bytes, 16);
        endpoint.port = ntohs(port);
        return endpoint;
      };
      if (message->idiag_state == TCP_LISTEN ||
          end(message->id.idiag_src, message->id.idiag_sport) != local ||
          end(message->id.idiag_dst, message->id.idiag_dport) != remote) {
        return std::nullopt;
      }
      return message->idiag_inode;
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
  if (address.size() == 8) return mapped(bytes.data(), port);
  return TcpEndpoint{bytes, port};
}

// The inodes of the sockets in one /proc/net/tcp{,6} table between the two endpoints.
void collect_table_inodes(std::string_view table, const TcpEndpoint& first, const TcpEndpoint& second,
                          std::vector<uint64_t>& inodes) {
  bool header = true;
  while (!table.empty()) {
    const auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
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
    uint64_t inode = 0;
    if (count < fields.size() ||
        !std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ptr)
      continue;
    const auto local = parse_table_endpoint(fields[1]);
    const auto remote = parse_table_endpoint(fields[2]);
    if (!local || !remote) continue;
    if ((*local == first && *remote == second) || (*local == second && *remote == first))
      add_once(inodes, inode);
  }
}

// Whether one of the process's descriptors links to one of `links` ("socket:[inode]"); an
// unreadable folder says no. The folder is read with getdents64 straight into one buffer: procfs
// fills it while entries fit, so a read that leaves room for another entry was the last one, which
// saves a system call per process.
bool holds_socket(int proc_fd, int pid, const std::vector<std::string>& links) {
  const std::string folder = std::to_string(pid) + "/fd";
  const OwnedFd dir(::openat(proc_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  alignas(dirent64) char buffer[16384];
  char target[64];
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      const ssize_t length = ::readlinkat(dir.get(), entry->d_name, target, sizeof target);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] != 's') continue;
      const std::string_view link(target, static_cast<std::size_t>(length));
      if (std::find(links.begin(), links.end(), link) != links.end()) return true;
    }
    if (static_cast<std::size_t>(n) + sizeof(dirent64) <= sizeof buffer) return false;
  }
}

// Every process id in /proc, newest (highest) first.
std::vector<int> process_ids(int proc_fd) {
  std::vector<int> pids;
  // A descriptor of its own: readdir moves its offset.
  const int dir_fd = ::openat(proc_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return pids;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return pids;
  }
  while (const dirent* entry = ::readdir(dir)) {
    int pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end(), std::greater<>());
  return pids;
}

// The processes that held the last sockets found, most recent first. A browser or an IDE opens
// connection after connection, so its process is tried before the rest; the list only orders the
// scan, and a process that exited or no longer holds the socket is passed over like any other.
class RecentOwners {
 public:
  static constexpr std::size_t kSize = 8;

  std::vector<int> list() const {
    const std::lock_guard lock(mutex_);
    return pids_;
  }
  void note(int pid) {
    const std::lock_guard lock(mutex_);
    std::erase(pids_, pid);
    pids_.insert(pids_.begin(), pid);
    if (pids_.size() > kSize) pids_.pop_back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> pids_;
};

class ProcProcessFacts final : public ProcessFacts {
 public:
  std::optional<int> socket_owner(const Ipv4Endpoint& first, const Ipv4Endpoint& second) override {
    const auto found = socket_owner_and_parent(first, second);
    if (!found) return std::nullopt;
    return found->pid;
  }

  std::optional<Owner> socket_owner_and_parent(const Ipv4Endpoint& first,
                                               const Ipv4Endpoint& second) override {
    const TcpEndpoint a = to_tcp_endpoint(first);
    const TcpEndpoint b = to_tcp_endpoint(second);
    auto from_diag = diag_sockets_between(a, b);
    const std::vector<uint64_t> inodes = from_diag ? std::move(*from_diag) : table_sockets_between(a, b);
    if (inodes.empty()) return std::nullopt;
    std::vector<std::string> links;
    for (const uint64_t inode : inodes) links.push_back("socket:[" + std::to_string(inode) + "]");

    if (proc_.get() < 0) return std::nullopt;
    const auto holds = [&](int pid) { return pid != own_pid_ && holds_socket(proc_.get(), pid, links); };

    std::optional<int> owner;
    const std::vector<int> recent = recent_.list();
    for (const int pid : recent) {
      if (holds(pid)) {
        owner = pid;
        break;
      }
    }
    if (!owner) {
      for (const int pid : process_ids(proc_.get())) {
        if (std::find(recent.begin(), recent.end(), pid) == recent.end() && holds(pid)) {
          owner = pid;
          break;
        }
      }
    }
    if (!owner) return std::nullopt;
    // A process forked after the connection was made shares the socket with its parent. Whichever
    // holder the scan met first, the answer is the eldest along the line of parents: the one that
    // made the connection. The walk ends on the answer's own parent, which is handed back with it.
    std::optional<int> owner_parent;
    for (int depth = 0; depth < 64 && !owner_parent; ++depth) {
      const auto parent = parent_pid(*owner);
      if (!parent || *parent < 1 || !holds(*parent))
        owner_parent = std::max(parent.value_or(0), 0);
      else
        owner = *parent;
    }
    recent_.note(*owner);
    if (!owner_parent) owner_parent = std::max(parent_pid(*owner).value_or(0), 0);
    return Owner{*owner, *owner_parent};
  }

  std::optional<std::string> executable_path(int pid) override {
    return read_link(proc_.get(), proc_path(proc_.get(), pid, "exe"));
  }

  std::optional<std::string> process_name(int pid) override {
    auto name = read_proc_file(proc_.get(), proc_path(proc_.get(), pid, "comm").c_str(), ProcRead::Whole);
    if (name && !name->empty() && name->back() == '\n') name->pop_back();
    if (!name || name->empty()) return std::nullopt;
    return name;
  }

  std::optional<int> parent_pid(int pid) override {
    const auto stat =
        read_proc_file(proc_.get(), proc_path(proc_.get(), pid, "stat").c_str(), ProcRead::Whole);
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so count from the last ")".
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) return std::nullopt;
    const std::string_view rest = std::string_view(*stat).substr(close + 4);
    int parent = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (ec != std::errc()) return std::nullopt;
    return parent;
  }

  std::optional<std::string> environment(int pid) override {
    return read_proc_file(proc_.get(), proc_path(proc_.get(), pid, "environ").c_str());
  }

 private:
  // Opened once: every lookup reads beneath it, and a path relative to it is shorter to resolve.
  // Without /proc nothing is found, as before, and the facts of a process are read by full path.
  const OwnedFd proc_{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const int own_pid_ = static_cast<int>(::getpid());
  RecentOwners recent_;
};

}  // namespace

std::optional<ProcessFacts::Owner> ProcessFacts::socket_owner_and_parent(const Ipv4Endpoint& first,
                                                                         const Ipv4Endpoint& second) {
  const auto pid = socket_owner(first, second);
  if (!pid) return std::nullopt;
  return Owner{*pid, std::max(parent_pid(*pid).value_or(0), 0)};
}

bool TcpEndpoint::is_v4_mapped() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin());
}

TcpEndpoint to_tcp_endpoint(const Ipv4Endpoint& endpoint) {
  return mapped(endpoint.address.data(), endpoint.port);
}

std::expected<std::vector<uint64_t>, int> diag_sockets_between(const TcpEndpoint& first,
                                                               const TcpEndpoint& second) {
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
  // addresses; the IPv4 table finds both, the IPv6 one is asked only when it finds neither.
  const bool v4 = first.is_v4_mapped() && second.is_v4_mapped();
  std::vector<uint64_t> inodes;
  for (const auto& [local, remote] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
    std::optional<uint64_t> inode;
    for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
      if (family == AF_INET && !v4) continue;
      auto found = diag_lookup(netlink.fd.get(), family, *local, *remote, ++netlink.sequence);
      if (!found) {
        netlink.fd.reset();
        return std::unexpected(found.error());
      }
      if ((inode = *found)) break;
    }
    if (inode) add_once(inodes, *inode);
  }
  return inodes;
}

std::vector<uint64_t> table_sockets_between(const TcpEndpoint& first, const TcpEndpoint& second) {
  std::vector<uint64_t> inodes;
  const bool v4 = first.is_v4_mapped() && second.is_v4_mapped();
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!v4 && std::string_view(path) == "/proc/net/tcp") continue;
    if (const auto text = read_proc_file(AT_FDCWD, path)) collect_table_inodes(*text, first, second, inodes);
  }
  return inodes;
}

std::shared_ptr<ProcessFacts> make_process_facts() {
  return std::make_shared<ProcProcessFacts>();
}

const RecordingProcessFacts::Process* RecordingProcessFacts::find(int pid) const {
  const auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

std::optional<int> RecordingProcessFacts::socket_owner(const Ipv4Endpoint& first,
                                                       const Ipv4Endpoint& second) {
  calls_.push_back("socket");
  for (const auto& socket : sockets_) {
    if ((socket.local == first && socket.remote == second) ||
        (socket.local == second && socket.remote == first)) {
      return socket.pid;
    }
  }
  return std::nullopt;
}

std::optional<std::string> RecordingProcessFacts::executable_path(int pid) {
  calls_.push_back("exe " + std::to_string(pid));
  const auto* process = find(pid);
  return process != nullptr ? process->executable : std::nullopt;
}

std::optional<std::string> RecordingProcessFacts::process_name(int pid) {
  calls_.push_back("name " + std::to_string(pid));
  const auto* process = find(pid);
  return process != nullptr ? process->name : std::nullopt;
}

std::optional<int> RecordingProcessFacts::parent_pid(int pid) {
  calls_.push_back("parent " + std::to_string(pid));
  const auto* process = find(pid);
  return process != nullptr ? process->parent : std::nullopt;
}

std::optional<std::string> RecordingProcessFacts::environment(int pid) {
  calls_.push_back("environment " + std::to_string(pid));
  const auto* process = find(pid);
  return process != nullptr ? process->environment : std::nullopt;
}

}  // namespace corvane::platform
