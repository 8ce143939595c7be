#pragma once
// What the operating system tells about local processes: which process holds a TCP socket, and its
// executable, name, parent and environment. The client identification names the application behind
// a local connection from these facts alone, so tests hand it a recording stand-in with processes of
// their own making. Every call blocks on the kernel's process tables: callers use the blocking pool.
// A fact that cannot be read is simply absent; nothing here fails loudly.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};  // in network order: 127.0.0.1 is {127, 0, 0, 1}
  uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
};

class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  // A process, this one excepted, that holds the TCP socket whose endpoints are these two, in
  // either order. Where processes share the socket after a fork, the eldest holder along the line
  // of parents.
  virtual std::optional<int> socket_owner(const Ipv4Endpoint& first, const Ipv4Endpoint& second) = 0;
  // That owner and its parent (0 when unknown). The kernel's form reads the parent while it walks
  // the line of holders and hands that read back, so the parent is not read twice. `own_socket`,
  // when not 0, is the inode of this process's own end of the connection (socket_inode of the
  // accepted descriptor): never the answer, so a connection whose other end is already gone is
  // settled without a search.
  struct Owner {
    int pid = 0;
    int parent = 0;
  };
  virtual std::optional<Owner> socket_owner_and_parent(const Ipv4Endpoint& first, const Ipv4Endpoint& second,
                                                       uint64_t own_socket = 0);
  virtual std::optional<std::string> executable_path(int pid) = 0;
  virtual std::optional<std::string> process_name(int pid) = 0;
  virtual std::optional<int> parent_pid(int pid) = 0;
  // The environment the process started with: strings each ending in a NUL byte.
  virtual std::optional<std::string> environment(int pid) = 0;
};

// From the kernel: the socket's inode over sock_diag (or /proc/net/tcp and tcp6 where netlink is
// refused, one reading shared by the lookups that arrive together), then the process whose
// /proc/{pid}/fd links name it: the holder a scan noted for that inode, checked with one readlink;
// else the owners of the last sockets found; else every process, newest first, one such walk at a
// time. It remembers those owners and notes, so one is shared by all lookups.
std::shared_ptr<ProcessFacts> make_process_facts();

// The inode of the socket open as `fd` (what its /proc/{pid}/fd link names); 0 for no socket.
uint64_t socket_inode(int fd);
// The inode a /proc/{pid}/fd link of a socket names ("socket:[inode]"); 0 for any other link.
uint64_t socket_inode_of_link(std::string_view link);

// Processes described by the test; a socket is found by its endpoint pair in either order.
class RecordingProcessFacts final : public ProcessFacts {
 public:
  struct Process {
    std::optional<std::string> executable;
    std::optional<std::string> name;
    std::optional<int> parent;
    std::optional<std::string> environment;
  };

  std::optional<int> socket_owner(const Ipv4Endpoint& first, const Ipv4Endpoint& second) override;
  std::optional<std::string> executable_path(int pid) override;
  std::optional<std::string> process_name(int pid) override;
  std::optional<int> parent_pid(int pid) override;
  std::optional<std::string> environment(int pid) override;

  void add_process(int pid, Process process) { processes_[pid] = std::move(process); }
  void add_socket(Ipv4Endpoint local, Ipv4Endpoint remote, int pid) {
    sockets_.push_back({local, remote, pid});
  }
  // Every call, in order, as "exe 12", "name 12" and so on.
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  struct Socket {
    Ipv4Endpoint local;
    Ipv4Endpoint remote;
    int pid;
  };
  const Process* find(int pid) const;
  std::map<int, Process> processes_;
  std::vector<Socket> sockets_;
  std::vector<std::string> calls_;
};

}  // namespace corvane::platform
