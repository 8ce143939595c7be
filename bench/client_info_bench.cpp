// The lookup every local connection waits for before its first request: finding the process that
// holds the client's socket in /proc and naming it, on a machine with a few hundred processes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/process_facts.h"
#include "proxy/client_info.h"

extern char** environ;

namespace {

using corvane::platform::Ipv4Endpoint;

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// `count` sleeping processes, then one curl connected to a listener that never answers: the
// client's process comes last in /proc, so the lookup visits every other one first.
void BM_ResolveClientInfo(benchmark::State& state) {
  std::vector<pid_t> children;
  for (int64_t i = 0; i < state.range(0); ++i) children.push_back(spawn({"sleep", "300"}));

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 4);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);
  children.push_back(
      spawn({"curl", "-s", "--max-time", "300", "http://127.0.0.1:" + std::to_string(port) + "/"}));
  const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_length);

  const Ipv4Endpoint client{{127, 0, 0, 1}, ntohs(peer.sin_port)};
  const Ipv4Endpoint proxy{{127, 0, 0, 1}, port};
  const auto facts = corvane::platform::make_process_facts();
  std::string name;
  for (auto _ : state) {
    const auto info = corvane::proxy::client_info::resolve_client_info(client, proxy, *facts);
    name = info ? info->display_name : "";
    benchmark::DoNotOptimize(name);
  }
  if (name != "curl") state.SkipWithError(("the client was not found: '" + name + "'").c_str());

  ::close(accepted);
  ::close(listener);
  for (const pid_t child : children) {
    if (child <= 0) continue;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}
BENCHMARK(BM_ResolveClientInfo)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
