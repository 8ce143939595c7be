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
#include <vector>

#include "platform/process_facts.h"
#include "proxy/clients/client_info.h"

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

// `sleepers` sleeping processes and one curl connected to a listener that never answers, the curl
// started after the sleepers (the newest process) or before them (older than all of them).
class Scene {
 public:
  Scene(int64_t sleepers, bool client_first) {
    // Close-on-exec: a sleeper started after the accept must not hold the proxy's end too.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);

    const auto start_client = [&] {
      children_.push_back(
          spawn({"curl", "-s", "--max-time", "300", "http://127.0.0.1:" + std::to_string(port) + "/"}));
      accepted_ = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    };
    if (client_first) start_client();
    for (int64_t i = 0; i < sleepers; ++i) children_.push_back(spawn({"sleep", "300"}));
    if (!client_first) start_client();

    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    ::getpeername(accepted_, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    client = Ipv4Endpoint{{127, 0, 0, 1}, ntohs(peer.sin_port)};
    proxy = Ipv4Endpoint{{127, 0, 0, 1}, port};
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  ~Scene() {
    ::close(accepted_);
    ::close(listener_);
    for (const pid_t child : children_) {
      if (child <= 0) continue;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  Ipv4Endpoint client;
  Ipv4Endpoint proxy;

 private:
  int listener_ = -1;
  int accepted_ = -1;
  std::vector<pid_t> children_;
};

void check_found(benchmark::State& state, const std::string& name) {
  if (name != "curl") state.SkipWithError(("the client was not found: '" + name + "'").c_str());
}

// A first connection from the client: each lookup starts from fresh facts, so nothing learnt from
// earlier lookups helps.
void first_lookups(benchmark::State& state, bool client_first) {
  const Scene scene(state.range(0), client_first);
  std::string name;
  for (auto _ : state) {
    const auto facts = corvane::platform::make_process_facts();
    const auto info = corvane::proxy::client_info::resolve_client_info(scene.client, scene.proxy, *facts);
    name = info ? info->display_name : "";
    benchmark::DoNotOptimize(name);
  }
  check_found(state, name);
}

// The client is the newest process on the machine, as a curl run from a shell is.
void BM_ResolveClientInfo(benchmark::State& state) {
  first_lookups(state, false);
}
BENCHMARK(BM_ResolveClientInfo)->Arg(300)->Unit(benchmark::kMillisecond);

// The client is older than the 300 sleepers: a long-running application's first connection.
void BM_ResolveClientInfoOldClient(benchmark::State& state) {
  first_lookups(state, true);
}
BENCHMARK(BM_ResolveClientInfoOldClient)->Arg(300)->Unit(benchmark::kMillisecond);

// The old client again, making connection after connection through the same facts, as a browser does.
void BM_ResolveClientInfoRepeatClient(benchmark::State& state) {
  const Scene scene(state.range(0), true);
  const auto facts = corvane::platform::make_process_facts();
  std::string name;
  for (auto _ : state) {
    const auto info = corvane::proxy::client_info::resolve_client_info(scene.client, scene.proxy, *facts);
    name = info ? info->display_name : "";
    benchmark::DoNotOptimize(name);
  }
  check_found(state, name);
}
BENCHMARK(BM_ResolveClientInfoRepeatClient)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
