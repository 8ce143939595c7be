// The process facts of Linux, read from /proc: socket owners, executables, names, parents and environments.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Which process holds which socket, as the scans of /proc/{pid}/fd last found it: the inode, the
// holder and the descriptor number. A scan reads every descriptor of a process anyway, so it notes
// all its sockets, and the connections a client opens together are each found by the one scan the
// first of them needed. An entry is only a hint, checked with one readlink before it is believed:
// a socket closed, a descriptor reused or a process gone makes it fail and be dropped. Bounded: two
// generations of at most kGeneration entries, the older dropped whole when the newer fills.
class SocketHolders {
 public:
  static constexpr std::size_t kGeneration = 4096;
  struct Holder {
    int pid = 0;
    int fd = -1;
  };

  std::optional<Holder> find(uint64_t inode) const {
    const std::lock_guard lock(mutex_);
    for (const auto* generation : {&current_, &previous_}) {
      if (const auto it = generation->find(inode); it != generation->end()) return it->second;
    }
    return std::nullopt;
  }
  void note(const std::vector<std::pair<uint64_t, Holder>>& found) {
    const std::lock_guard lock(mutex_);
    for (const auto& [inode, holder] : found) {
      if (current_.size() >= kGeneration) {
        previous_ = std::move(current_);
        current_.clear();
      }
      current_[inode] = holder;
    }
  }
  void forget(uint64_t inode) {
    const std::lock_guard lock(mutex_);
    current_.erase(inode);
    previous_.erase(inode);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Holder> current_;
  std::unordered_map<uint64_t, Holder> previous_;
};

// The descriptor through which `pid` holds one of the `targets` (socket inodes), found by reading
// its descriptor links: up to the first that names a target, or with `whole` all of them; every
// socket met is noted in `holders`. An unreadable folder says no. The folder is read with
// getdents64 straight into one buffer: procfs fills it while entries fit, so a read that leaves
// room for another entry was the last one, which saves a system call per process.
std::optional<int> scan_process(int proc_fd, int pid, const std::vector<uint64_t>& targets,
                                SocketHolders& holders, bool whole) {
  const std::string folder = std::to_string(pid) + "/fd";
  const OwnedFd dir(::openat(proc_fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  alignas(dirent64) char buffer[16384];
  char target[64];
  std::optional<int> holding;
  std::vector<std::pair<uint64_t, SocketHolders::Holder>> found;
  for (bool more = true; more && (whole || !holding);) {
    const ssize_t n = ::getdents64(dir.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n && (whole || !holding);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      const ssize_t length = ::readlinkat(dir.get(), entry->d_name, target, sizeof target);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] != 's') continue;
      const uint64_t inode = socket_inode_of_link(std::string_view(target, static_cast<std::size_t>(length)));
      int fd = -1;
      if (inode == 0 ||
          std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), fd).ec != std::errc())
        continue;
      found.emplace_back(inode, SocketHolders::Holder{pid, fd});
      if (!holding && std::find(targets.begin(), targets.end(), inode) != targets.end()) holding = fd;
    }
    more = static_cast<std::size_t>(n) + sizeof(dirent64) > sizeof buffer;
  }
  holders.note(found);
  return holding;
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
// connection after connection, so its process is scanned before the rest; the list only orders the
// search, and a process that exited or no longer holds the socket is passed over like any other.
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

// Counts a running lookup for as long as it lives.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~InFlight() { count_.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<int>& count_;
};

class ProcProcessFacts final : public ProcessFacts {
 public:
  std::optional<int> socket_owner(const Ipv4Endpoint& first, const Ipv4Endpoint& second) override {
    const auto found = socket_owner_and_parent(first, second);
    if (!found) return std::nullopt;
    return found->pid;
  }

  std::optional<Owner> socket_owner_and_parent(const Ipv4Endpoint& first, const Ipv4Endpoint& second,
                                               uint64_t own_socket = 0) override {
    const uint64_t ticket = lookups_.fetch_add(1, std::memory_order_acq_rel) + 1;
    const InFlight in_flight(in_flight_);
    const TcpEndpoint a = to_tcp_endpoint(first);
    const TcpEndpoint b = to_tcp_endpoint(second);
    std::vector<uint64_t> targets;
    for (const auto& [local, remote] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const auto socket = find_socket(*local, *remote, ticket);
      if (!socket) continue;
      // Our own end is never the answer; when the first end asked is not ours, the other one is.
      if (socket->inode == own_socket) continue;
      // A socket of another user sits in a process whose descriptors this one cannot read (root
      // reads them all), so no search would find it.
      if ((own_uid_ == 0 || socket->uid == own_uid_) &&
          std::find(targets.begin(), targets.end(), socket->inode) == targets.end())
        targets.push_back(socket->inode);
      if (own_socket != 0) break;
    }
    if (targets.empty() || proc_.get() < 0) return std::nullopt;

    std::optional<int> owner = find_holder(targets);
    if (!owner) return std::nullopt;
    // A process forked after the connection was made shares the socket with its parent. Whichever
    // holder the search met first, the answer is the eldest along the line of parents: the one that
    // made the connection. The walk ends on the answer's own parent, which is handed back with it.
    std::optional<int> owner_parent;
    for (int depth = 0; depth < 64 && !owner_parent; ++depth) {
      const auto parent = parent_pid(*owner);
      if (!parent || *parent < 1 || !holds(*parent, targets))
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
  // The socket from `local` to `remote`, over netlink; where netlink is refused, from a reading of
  // the text tables made after this lookup began: lookups that arrive together share one reading
  // (a table holds every socket of the machine, so it is costly to read and parse).
  std::optional<TcpSocket> find_socket(const TcpEndpoint& local, const TcpEndpoint& remote, uint64_t ticket) {
    if (auto asked = diag_socket(local, remote)) return *asked;
    const std::lock_guard lock(table_mutex_);
    if (!table_ || table_covers_ < ticket) {
      table_covers_ = lookups_.load(std::memory_order_acquire);
      table_ = TcpTable::read();
    }
    return table_->find(local, remote);
  }

  // Whether the noted holder of one of `targets` still holds it: one readlink.
  std::optional<int> noted_holder(const std::vector<uint64_t>& targets) {
    char link[64];
    for (const uint64_t inode : targets) {
      const auto holder = holders_.find(inode);
      if (!holder) continue;
      const std::string path = proc_path(proc_.get(), holder->pid, "fd/" + std::to_string(holder->fd));
      const ssize_t length = ::readlinkat(proc_.get(), path.c_str(), link, sizeof link);
      if (length > 0 && static_cast<std::size_t>(length) < sizeof link &&
          socket_inode_of_link(std::string_view(link, static_cast<std::size_t>(length))) == inode &&
          holder->pid != own_pid_)
        return holder->pid;
      holders_.forget(inode);
    }
    return std::nullopt;
  }

  bool holds(int pid, const std::vector<uint64_t>& targets) {
    if (pid == own_pid_) return false;
    if (const auto noted = noted_holder(targets); noted && *noted == pid) return true;
    return scan(pid, targets).has_value();
  }

  // A process's descriptors read whole while other lookups run beside this one: the connections of
  // a burst then find their sockets noted by one scan; alone, the scan stops at the socket it is for.
  std::optional<int> scan(int pid, const std::vector<uint64_t>& targets) {
    return scan_process(proc_.get(), pid, targets, holders_, in_flight_.load(std::memory_order_relaxed) > 1);
  }

  // A process, this one excepted, that holds one of the targets: the noted holder; else the recent
  // owners; else every process, newest first. The whole walk runs one at a time, and a lookup that
  // waited for another's first asks the notes again: that walk noted every socket of each process
  // it read, so the connections a new client opened at once are found by the first walk alone.
  std::optional<int> find_holder(const std::vector<uint64_t>& targets) {
    if (const auto noted = noted_holder(targets)) return noted;
    const std::vector<int> recent = recent_.list();
    for (const int pid : recent) {
      if (pid != own_pid_ && scan(pid, targets)) return pid;
    }
    const std::lock_guard walking(walk_mutex_);
    if (const auto noted = noted_holder(targets)) return noted;
    for (const int pid : process_ids(proc_.get())) {
      if (pid == own_pid_ || std::find(recent.begin(), recent.end(), pid) != recent.end()) continue;
      if (scan(pid, targets)) return pid;
    }
    return std::nullopt;
  }

  // Opened once: every lookup reads beneath it, and a path relative to it is shorter to resolve.
  // Without /proc nothing is found, as before, and the facts of a process are read by full path.
  const OwnedFd proc_{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const int own_pid_ = static_cast<int>(::getpid());
  const uint32_t own_uid_ = static_cast<uint32_t>(::geteuid());
  RecentOwners recent_;
  SocketHolders holders_;
  std::mutex walk_mutex_;
  std::atomic<uint64_t> lookups_{0};  // the lookups begun, each one's ticket
  std::atomic<int> in_flight_{0};     // the lookups running now
  std::mutex table_mutex_;
  std::optional<TcpTable> table_;  // where netlink is refused
  uint64_t table_covers_ = 0;      // the lookups begun before the table was read
};

}  // namespace

std::optional<ProcessFacts::Owner> ProcessFacts::socket_owner_and_parent(const Ipv4Endpoint& first,
                                                                         const Ipv4Endpoint& second,
                                                                         uint64_t /*own_socket*/) {
  const auto pid = socket_owner(first, second);
  if (!pid) return std::nullopt;
  return Owner{*pid, std::max(parent_pid(*pid).value_or(0), 0)};
}

uint64_t socket_inode_of_link(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  const std::string_view digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  uint64_t inode = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  return ec == std::errc() && end == digits.data() + digits.size() ? inode : 0;
}

uint64_t socket_inode(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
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
