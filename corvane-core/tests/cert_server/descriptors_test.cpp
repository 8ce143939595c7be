// The certificate server beside the proxy in one process, as the desktop program runs them: they
// share its descriptors, so a crowd of idle connections to the certificate server must leave the
// proxy answering. The servers run in a child process under a low open-file limit, the crowd in
// this one.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cert_server/server.h"
#include "certs/test_ca_support.h"
#include "proxy/running_proxy.h"
#include "support/descriptors.h"
#include "support/runtime.h"

extern char** environ;

namespace corvane::cert_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The child's soft open-file limit, and the idle connections made to its certificate server:
// without a cap the crowd alone takes every descriptor the child has. CORVANE_CROWD and
// CORVANE_CHILD_OPEN_FILES change them for a run at the desktop program's own scale (20000 and
// 16384).
std::size_t from_env(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}
const rlim_t kChildOpenFiles = from_env("CORVANE_CHILD_OPEN_FILES", 256);
const std::size_t kCrowd = from_env("CORVANE_CROWD", 1024);

constexpr std::string_view kChildTest = "CertServerBesideTheProxy.DISABLED_ChildUnderALowOpenFileLimit";

std::shared_ptr<const ServedCa> test_served_ca() {
  static corvane::testing::TestCa ca;
  const auto cert = ca.issue({.common_name = "Corvane Root CA"});
  return std::make_shared<const ServedCa>(
      ServedCa::from_der(std::vector<uint8_t>(cert.der.begin(), cert.der.end()), "Corvane Root CA"));
}

// Run by the test below in a process of its own: the proxy and the certificate server under a low
// open-file limit. Prints both ports, then serves until its standard input closes.
TEST(CertServerBesideTheProxy, DISABLED_ChildUnderALowOpenFileLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min(limit.rlim_max, kChildOpenFiles);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  proxy::test::RunningProxy proxy;
  corvane::testing::Runtime runtime{2};
  CertServerOptions options;
  options.local_ip = [] { return std::optional<std::string>("192.168.1.20"); };
  auto server = CertServer::start(runtime.executor(), 0, test_served_ca(), proxy.shared_state(), options);
  ASSERT_TRUE(server);
  std::printf("ports %u %u\n", unsigned{proxy.endpoint().port()}, unsigned{server->port()});
  std::fflush(stdout);
  for (char c; ::read(STDIN_FILENO, &c, 1) > 0;) {
  }
}

// The child's end: its pid, the pipe to its standard input and the one from its standard output.
struct Child {
  pid_t pid = -1;
  int input = -1;
  FILE* output = nullptr;
};

Child spawn_child() {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  const std::string filter = fmt::format("--gtest_filter={}", kChildTest);
  std::string exe = "/proc/self/exe";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), const_cast<char*>(filter.c_str()), also.data(), nullptr};
  // Without the test runner's own settings (an XML report path, say), which are this process's.
  std::vector<char*> env;
  for (char** at = environ; *at != nullptr; ++at)
    if (!std::string_view(*at).starts_with("GTEST_")) env.push_back(*at);
  env.push_back(nullptr);
  Child child;
  const int spawned = ::posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return {};
  }
  child.input = to_child[1];
  child.output = ::fdopen(from_child[0], "r");
  return child;
}

// Descriptors the process `pid` has open.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

TEST(CertServerBesideTheProxy, ACrowdOfIdleConnectionsLeavesTheProxyAnswering) {
  // The crowd, the client that comes back, and some room.
  const std::size_t returning = std::min<std::size_t>(kCrowd, 1024);
  const rlim_t needed = kCrowd + returning + 128;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < needed) {
    const rlimit raised{needed, std::max(own.rlim_max, needed)};  // a higher hard limit only as root
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      own.rlim_cur = std::min(own.rlim_max, needed);
      ::setrlimit(RLIMIT_NOFILE, &own);
    }
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  }
  if (own.rlim_cur < needed) GTEST_SKIP() << "this process may not open enough descriptors for the crowd";

  Child child = spawn_child();
  ASSERT_GT(child.pid, 0);
  ASSERT_NE(child.output, nullptr);
  unsigned proxy_port = 0;
  unsigned cert_port = 0;
  for (char line[4096]; std::fgets(line, sizeof line, child.output) != nullptr;)
    if (std::sscanf(line, "ports %u %u", &proxy_port, &cert_port) == 2) break;
  ASSERT_NE(cert_port, 0u) << "the child did not start its servers";
  // The rest of what it prints is read away, so that it never waits on a full pipe.
  std::thread drain([output = child.output] {
    for (char line[4096]; std::fgets(line, sizeof line, output) != nullptr;) {
    }
  });

  asio::io_context io;
  const tcp::endpoint cert_server(asio::ip::address_v4::loopback(), static_cast<uint16_t>(cert_port));
  // From 64 addresses of the loopback network, so that the cap in all is reached as well as each
  // address's own.
  std::vector<tcp::socket> crowd;
  int refused = 0;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    crowd.emplace_back(io);
    boost::system::error_code ec;
    crowd.back().open(tcp::v4(), ec);
    if (!ec) crowd.back().bind(tcp::endpoint(asio::ip::address_v4(0x7f000100 + i % 64), 0), ec);
    if (!ec) crowd.back().connect(cert_server, ec);
    refused += ec ? 1 : 0;
  }
  EXPECT_EQ(refused, 0) << "connections the kernel refused";
  // Until the child has taken every connection it will take.
  std::size_t settled = 0;
  for (int still = 0, attempt = 0; still < 5 && attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = open_descriptors(child.pid);
    still = now == settled ? still + 1 : 0;
    settled = now;
  }

  // A client that keeps coming back while the proxy is asked.
  std::atomic<bool> done{false};
  std::thread comes_back([&] {
    asio::io_context own_io;
    std::vector<tcp::socket> again;
    while (!done && again.size() < returning) {
      again.emplace_back(own_io);
      boost::system::error_code ec;
      again.back().connect(cert_server, ec);
    }
  });
  const std::string through_proxy =
      proxy::test::run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 10 -x "
                                           "http://127.0.0.1:{} http://127.0.0.1:{}/install",
                                           proxy_port, cert_port));
  const std::string direct = proxy::test::run_command(fmt::format(
      "curl -s -o /dev/null -w '%{{http_code}}' --max-time 10 http://127.0.0.1:{}/cert", cert_port));
  done = true;
  comes_back.join();
  EXPECT_EQ(through_proxy, "200");
  EXPECT_EQ(direct, "200");
  std::printf(
      "descriptors open in the child with %zu idle connections to its certificate server: %zu of %zu\n",
      kCrowd, settled, static_cast<std::size_t>(kChildOpenFiles));

  crowd.clear();
  ::close(child.input);
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  drain.join();
  std::fclose(child.output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The proxy's listener and its client connections, like the certificate server's, are left out of
// every program the process starts.
TEST(CertServerBesideTheProxy, TheProxysListenerAndConnectionsAreNotInheritedByPrograms) {
  proxy::test::RunningProxy proxy;
  asio::io_context io;
  tcp::socket client = proxy::test::connect_blocking(io, proxy.endpoint());
  std::vector<int> ours;
  for (int attempt = 0; attempt < 500 && ours.size() < 2; ++attempt) {
    ours = corvane::testing::tcp_sockets_on_port(proxy.endpoint().port());
    if (ours.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ours.size(), 2u);  // the listener and the accepted connection
  EXPECT_EQ(corvane::testing::inherited(ours), std::vector<int>{});
}

}  // namespace
}  // namespace corvane::cert_server
