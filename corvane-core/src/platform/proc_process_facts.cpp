#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/process_facts.h"

namespace corvane::platform {
namespace {

// The whole of a small /proc file; none when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return bytes;
  }
}

std::optional<std::string> read_link(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

template <class T>
bool parse_hex(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" of /proc/net/tcp, or the 32-digit form of /proc/net/tcp6 when it holds an
// IPv4-mapped address. The kernel prints each 32-bit word of the address as the number its bytes
// make in the machine's order, so copying the number back restores the bytes.
std::optional<Ipv4Endpoint> parse_proc_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  Ipv4Endpoint endpoint;
  if (!parse_hex(text.substr(colon + 1), endpoint.port)) return std::nullopt;
  std::string_view last_word;
  if (address.size() == 8) {
    last_word = address;
  } else if (address.size() == 32) {
    std::array<uint8_t, 12> prefix{};
    for (std::size_t word = 0; word < 3; ++word) {
      uint32_t value = 0;
      if (!parse_hex(address.substr(word * 8, 8), value)) return std::nullopt;
      std::memcpy(prefix.data() + word * 4, &value, 4);
    }
    constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (prefix != kMapped) return std::nullopt;
    last_word = address.substr(24);
  } else {
    return std::nullopt;
  }
  uint32_t value = 0;
  if (!parse_hex(last_word, value)) return std::nullopt;
  std::memcpy(endpoint.address.data(), &value, 4);
  return endpoint;
}

// The inodes of the sockets in one /proc/net/tcp{,6} table between the two endpoints.
void collect_socket_inodes(std::string_view table, const Ipv4Endpoint& first, const Ipv4Endpoint& second,
                           std::vector<std::string>& inodes) {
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
    if (count < fields.size() || fields[9] == "0") continue;
    const auto local = parse_proc_endpoint(fields[1]);
    const auto remote = parse_proc_endpoint(fields[2]);
    if (!local || !remote) continue;
    if ((*local == first && *remote == second) || (*local == second && *remote == first)) {
      inodes.push_back("socket:[" + std::string(fields[9]) + "]");
    }
  }
}

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Whether one of the process's descriptors is one of these sockets; unreadable folders say no.
bool holds_socket(int proc_fd, const char* pid, const std::vector<std::string>& inodes) {
  const std::string fd_dir = std::string(pid) + "/fd";
  const int dir_fd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return false;
  }
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dir_fd, entry->d_name, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != 's') continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    found = std::find(inodes.begin(), inodes.end(), link) != inodes.end();
  }
  ::closedir(dir);
  return found;
}

class ProcProcessFacts final : public ProcessFacts {
 public:
  std::optional<int> socket_owner(const Ipv4Endpoint& first, const Ipv4Endpoint& second) override {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      if (const auto text = read_proc_file(table)) collect_socket_inodes(*text, first, second, inodes);
    }
    if (inodes.empty()) return std::nullopt;

    const int own = static_cast<int>(::getpid());
    const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return std::nullopt;
    DIR* proc = ::fdopendir(proc_fd);
    if (proc == nullptr) {
      ::close(proc_fd);
      return std::nullopt;
    }
    std::optional<int> owner;
    while (!owner) {
      const dirent* entry = ::readdir(proc);
      if (entry == nullptr) break;
      if (!all_digits(entry->d_name)) continue;
      const int pid = std::atoi(entry->d_name);
      if (pid != own && holds_socket(proc_fd, entry->d_name, inodes)) owner = pid;
    }
    ::closedir(proc);
    return owner;
  }

  std::optional<std::string> executable_path(int pid) override {
    return read_link("/proc/" + std::to_string(pid) + "/exe");
  }

  std::optional<std::string> process_name(int pid) override {
    auto name = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
    if (name && !name->empty() && name->back() == '\n') name->pop_back();
    if (!name || name->empty()) return std::nullopt;
    return name;
  }

  std::optional<int> parent_pid(int pid) override {
    const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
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
    return read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  }
};

}  // namespace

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
