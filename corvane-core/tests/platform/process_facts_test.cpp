// Finding the process behind a local connection: both socket ends' inodes from netlink and the text
// tables, and the owner found even when the socket is shared with a forked child.
#include "platform/process_facts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_sockets.h"

extern char** environ;

namespace corvane::platform {
namespace {

uint64_t inode_of(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

TcpEndpoint endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    Ipv4Endpoint endpoint;
    std::memcpy(endpoint.address.data(), &v4.sin_addr, 4);
    endpoint.port = ntohs(v4.sin_port);
    return to_tcp_endpoint(endpoint);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  TcpEndpoint endpoint;
  std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
  endpoint.port = ntohs(v6.sin6_port);
  return endpoint;
}

// A connected TCP pair on a loopback address: the client's socket and the listener's accepted one.
struct ConnectedPair {
  ConnectedPair(int family, const char* address) {
    sockaddr_storage listen_at{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(listen_at);
      v4.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &v4.sin_addr);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(listen_at);
      v6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &v6.sin6_addr);
      length = sizeof v6;
    }
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&listen_at), length);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&listen_at), &length);
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&listen_at), length);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_storage client_at{};
    length = sizeof client_at;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&client_at), &length);
    client_end = endpoint_of(client_at);
    server_end = endpoint_of(listen_at);
  }
  ConnectedPair(const ConnectedPair&) = delete;
  ConnectedPair& operator=(const ConnectedPair&) = delete;
  ~ConnectedPair() {
    for (const int fd : {client, accepted, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Ipv4Endpoint client_v4() const { return {{127, 0, 0, 1}, client_end.port}; }
  Ipv4Endpoint server_v4() const { return {{127, 0, 0, 1}, server_end.port}; }
  // Hands the client's socket to another process: ours is closed.
  int release_client() { return std::exchange(client, -1); }

  int listener = -1;
  int client = -1;
  int accepted = -1;
  TcpEndpoint client_end;
  TcpEndpoint server_end;
};

TEST(TcpSocketsTest, NetlinkAndTheTextTablesGiveEachEndsInodeAndUser) {
  struct Case {
    const char* label;
    int family;
    const char* address;
  };
  // The last one is a dual-stack socket connected to a mapped address: the IPv4 pair finds it.
  for (const auto& test : {Case{"IPv4", AF_INET, "127.0.0.1"}, Case{"IPv6", AF_INET6, "::1"},
                           Case{"mapped", AF_INET6, "::ffff:127.0.0.1"}}) {
    SCOPED_TRACE(test.label);
    const ConnectedPair pair(test.family, test.address);
    ASSERT_GE(pair.accepted, 0);
    const TcpSocket client{inode_of(pair.client), static_cast<uint32_t>(::geteuid())};
    const TcpSocket accepted{inode_of(pair.accepted), static_cast<uint32_t>(::geteuid())};
    EXPECT_EQ(socket_inode(pair.client), client.inode);
    const auto from_diag = diag_socket(pair.client_end, pair.server_end);
    ASSERT_TRUE(from_diag) << "netlink refused: " << from_diag.error();
    EXPECT_EQ(*from_diag, client);
    EXPECT_EQ(*diag_socket(pair.server_end, pair.client_end), accepted);
    const TcpTable table = TcpTable::read();
    EXPECT_EQ(table.find(pair.client_end, pair.server_end), client);
    EXPECT_EQ(table.find(pair.server_end, pair.client_end), accepted);
    EXPECT_EQ(find_tcp_socket(pair.client_end, pair.server_end), client);

    // A port nobody connected from, and the listener's own end, name no socket.
    TcpEndpoint stranger = pair.client_end;
    stranger.port = pair.server_end.port;
    EXPECT_EQ(*diag_socket(stranger, pair.server_end), std::nullopt);
    EXPECT_EQ(table.find(stranger, pair.server_end), std::nullopt);
  }
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(socket_inode(file), 0U);  // not a socket
  ::close(file);
  EXPECT_EQ(socket_inode(-1), 0U);
}

// A program run with the client's socket as its descriptor 3; killed and reaped at the end.
class Holder {
 public:
  // `input`, when given, becomes its standard input.
  Holder(int socket, std::vector<std::string> args, int input = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, socket, 3);
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(socket);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  pid_t pid = -1;
};

TEST(ProcessFactsTest, TheOwnerIsFoundWhateverTheLastOwnersWere) {
  const auto facts = make_process_facts();
  ConnectedPair first(AF_INET, "127.0.0.1");
  Holder first_holder(first.release_client(), {"sleep", "60"});
  ASSERT_GT(first_holder.pid, 0);
  EXPECT_EQ(facts->socket_owner(first.client_v4(), first.server_v4()), first_holder.pid);

  // The last owner still runs but holds another socket.
  ConnectedPair second(AF_INET, "127.0.0.1");
  Holder second_holder(second.release_client(), {"sleep", "60"});
  EXPECT_EQ(facts->socket_owner(second.client_v4(), second.server_v4()), second_holder.pid);
  EXPECT_EQ(facts->socket_owner(first.client_v4(), first.server_v4()), first_holder.pid);

  // Both have exited; the socket is ours alone again and ours is never reported.
  first_holder.stop();
  second_holder.stop();
  ConnectedPair third(AF_INET, "127.0.0.1");
  EXPECT_EQ(facts->socket_owner(third.client_v4(), third.server_v4()), std::nullopt);
  Holder third_holder(third.release_client(), {"sleep", "60"});
  EXPECT_EQ(facts->socket_owner(third.client_v4(), third.server_v4()), third_holder.pid);
}

// A listener on 127.0.0.1 and what it accepts.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd, 4);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    end = Ipv4Endpoint{{127, 0, 0, 1}, ntohs(at.sin_port)};
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    for (const int accepted : accepted_fds) ::close(accepted);
    ::close(fd);
  }
  // A socket from `port` (0: any) connected here; the accepted end stays open with the listener.
  int connect_from(uint16_t port) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(end.port);
    if (::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(client);
      return -1;
    }
    accepted_fds.push_back(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    return client;
  }

  int fd = -1;
  Ipv4Endpoint end;
  std::vector<int> accepted_fds;
};

Ipv4Endpoint local_end(int socket) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&at), &length);
  return Ipv4Endpoint{{127, 0, 0, 1}, ntohs(at.sin_port)};
}

bool wait_for(const std::function<bool()>& done) {
  for (int tries = 0; tries < 2000; ++tries) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A client's port reused by a new socket of another process, while the process that held the old
// socket on that port still runs: the new holder is named, whatever was found for the port before.
// Our own end of a connection, named as such, is never searched for.
TEST(ProcessFactsTest, APortReusedByAnotherSocketIsNamedAfterItsNewHolder) {
  const auto facts = make_process_facts();
  Listener first_server;
  Listener second_server;
  const int first_socket = first_server.connect_from(0);
  ASSERT_GE(first_socket, 0);
  const Ipv4Endpoint client = local_end(first_socket);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  // The first holder lets its socket go when told, and stays.
  Holder first(first_socket, {"sh", "-c", "read line; exec 3<&-; exec sleep 60"}, input[0]);
  ::close(input[0]);
  ASSERT_GT(first.pid, 0);
  const uint64_t own_end = socket_inode(first_server.accepted_fds.back());
  EXPECT_EQ(facts->socket_owner_and_parent(client, first_server.end, own_end)->pid, first.pid);

  ASSERT_EQ(::write(input[1], "\n", 1), 1);
  ::close(input[1]);
  const std::string held = "/proc/" + std::to_string(first.pid) + "/fd/3";
  ASSERT_TRUE(wait_for([&] { return ::access(held.c_str(), F_OK) != 0; }));
  // Only our end of the first connection is left, and we are never the answer.
  EXPECT_EQ(facts->socket_owner_and_parent(client, first_server.end, own_end), std::nullopt);
  EXPECT_EQ(facts->socket_owner(client, first_server.end), std::nullopt);

  const int second_socket = second_server.connect_from(client.port);
  ASSERT_GE(second_socket, 0) << "the port could not be taken again: " << std::strerror(errno);
  Holder second(second_socket, {"sleep", "60"});
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(facts->socket_owner(client, second_server.end), second.pid);
  EXPECT_EQ(facts->socket_owner(second_server.end, client), second.pid);
  EXPECT_EQ(facts->socket_owner(client, first_server.end), std::nullopt);
}

// The children of a process, from /proc/{pid}/task/{pid}/children.
std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; file >> child;) children.push_back(child);
  return children;
}

TEST(ProcessFactsTest, ASocketSharedWithAForkedChildIsReportedForTheParent) {
  ConnectedPair pair(AF_INET, "127.0.0.1");
  Holder shell(pair.release_client(), {"sh", "-c", "sleep 60 & wait"});
  ASSERT_GT(shell.pid, 0);
  std::vector<pid_t> children;
  for (int tries = 0; tries < 2000 && children.empty(); ++tries) {
    children = children_of(shell.pid);
    if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(children.size(), 1U);
  // The newer child is met first (no owner is remembered yet); the answer is still the parent that
  // holds the socket too, and the parent handed back with it is that holder's own, not the child's.
  const auto owner = make_process_facts()->socket_owner_and_parent(pair.client_v4(), pair.server_v4());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, shell.pid);
  EXPECT_EQ(owner->parent, ::getpid());
  EXPECT_EQ(make_process_facts()->socket_owner(pair.client_v4(), pair.server_v4()), shell.pid);
  ::kill(children[0], SIGKILL);
}

}  // namespace
}  // namespace corvane::platform
