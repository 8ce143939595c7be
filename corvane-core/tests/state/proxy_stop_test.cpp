// The proxy's stop with thousands of clients stalled on streamed answers, over real sockets on
// loopback and the connections on event loops of their own, as the desktop program runs them: the
// drain runs out of time, the rest is aborted, and every aborted connection then ends within the
// loops' grace, so nothing is left for the loops' teardown to drop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_state_support.h"
#include "base/blocking_pool.h"
#include "base/io_workers.h"
#include "proxy/server/client_connection.h"
#include "proxy/server/fd_limit.h"
#include "proxy/server/machinery.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/server.h"
#include "proxy/server/tasks.h"
#include "proxy/test_origins.h"
#include "proxy/upstream/pool.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "support/descriptors.h"
#include "support/runtime.h"

namespace corvane::state {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Only keeps a broken run from hanging: under load the clients take long to be served.
bool within(std::chrono::seconds bound, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A client from `address` (host order) that asks for `request` and never reads the answer; with
// `half_close` it also shuts its sending side, as a client that sent everything it had does.
int stalled_client(std::uint32_t address, std::uint16_t port, const std::string& request, bool half_close) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A small window: the answer backs up into the proxy at once.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  proxy.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  return fd;
}

// The proxy's connections from the clients still open: those whose peer is one of the clients'
// addresses. Once the listener has closed, a connection the proxy makes from 127.0.0.1 (to the
// origin, or to the freed port itself) may be given that port as its local one: it is not counted.
std::vector<int> client_connections_on(std::uint16_t port) {
  std::vector<int> open;
  for (const int fd : corvane::testing::tcp_sockets_on_port(port)) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK)
      continue;
    open.push_back(fd);
  }
  return open;
}

// Each of `fds` with its peer, for a failure's message.
std::string peers_of(const std::vector<int>& fds) {
  std::string text;
  for (const int fd : fds) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char address[INET_ADDRSTRLEN] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET)
      ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    text += fmt::format(" [fd {} peer {}:{}]", fd, address, ntohs(peer.sin_port));
  }
  return text;
}

bool has_bytes_waiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

TEST(ProxyStopTest, EveryConnectionAbortedWithItsAnswerStalledEndsWithinTheGrace) {
  constexpr int kClients = 2000;
  constexpr int kAddresses = 15;  // 127.0.0.2 .. 127.0.0.16: no per-address cap applies
  proxy::fd_limit::raise_soft_limit();
  // Each client takes four descriptors: its own, the proxy's two and the origin's.
  if (rlimit open{}; ::getrlimit(RLIMIT_NOFILE, &open) != 0 || open.rlim_cur < 4 * kClients + 256)
    GTEST_SKIP() << "the open-file limit cannot reach " << 4 * kClients + 256 << " descriptors here";

  corvane::testing::Runtime runtime{2};
  base::ThreadBlockingPool pool{4};
  ScratchHome home;
  AppStateOptions options;
  options.executor = runtime.executor();
  options.pool = &pool;
  auto state = AppState::create(home.data_dir(), options);
  proxy::testing::CannedOrigin origin(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", 1 << 20, std::string(1 << 20, 'x')),
      false, true);
  // Declared last, so it goes first: what its teardown drops is dropped while the state lives, as
  // in the program.
  base::IoWorkers loops(2, 1);

  auto services = proxy::make_proxy_services(state, proxy::process_os_lookup());
  auto handler =
      std::make_shared<proxy::ProxyConnectionHandler>(services, nullptr, proxy::ClientIdentifier{});
  const auto& registry = proxy::task_registry(*state);
  proxy::ProxyServerServices server_services{
      runtime.executor(),  registry, proxy::tunnel_budget(*state),     std::move(handler),
      [] { return true; }, nullptr,  [&loops] { return loops.next(); }};
  proxy::ShutdownSender shutdown;
  auto server = proxy::ProxyServer::with_shutdown(0, false, std::move(server_services), shutdown);
  auto listener = server.bind();
  ASSERT_TRUE(listener);
  const std::uint16_t port = (*listener)->local_endpoint()->port();
  auto receiver = server.subscribe_shutdown();
  auto run = asio::co_spawn(asio::make_strand(runtime.io()),
                            proxy::ProxyServer::run_with_listener_until_shutdown(
                                std::move(server), std::move(*listener), std::move(receiver)),
                            asio::use_future);

  const std::string request = fmt::format(
      "GET http://127.0.0.1:{}/large HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", origin.port(), origin.port());
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = stalled_client(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i % kAddresses), port,
                                  request, i % 2 == 1);
    ASSERT_GE(fd, 0) << "client " << i << ": " << std::strerror(errno);
    clients.push_back(fd);
  }
  // Every answer streams, and every client has stopped taking it.
  ASSERT_TRUE(within(120s, [&] {
    for (const int fd : clients)
      if (!has_bytes_waiting(fd)) return false;
    return true;
  }));

  shutdown.send();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  // No answer can finish: the drain runs out, and the stop aborts what is left.
  EXPECT_FALSE(runtime.run(proxy::drain_then_abort(registry, 1s)));
  proxy::connection_pool(*state)->clear();

  // Each aborted connection ends where it waits (its write to the stalled client, the next piece
  // of the answer) and closes its socket, and the capture of its answer ends behind it: the loops
  // run dry and nothing is left for their teardown to drop.
  EXPECT_TRUE(within(60s, [&] { return client_connections_on(port).empty(); }))
      << client_connections_on(port).size()
      << " connection(s) still open:" << peers_of(client_connections_on(port)) << " (the proxy on " << port
      << ", the origin on " << origin.port() << ")";
  EXPECT_TRUE(loops.wind_down(60s));
  for (const int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace corvane::state
