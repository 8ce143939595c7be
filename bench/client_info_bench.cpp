// The lookup every local connection waits for before its first request: finding the process that
// holds the client's socket in /proc and naming it, on a machine with a few hundred processes.
// Compare CPU per connection: a burst's is its time over the items it processed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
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

// A listener on 127.0.0.1 (close-on-exec: a sleeper started after an accept must not hold the
// proxy's end too), and the children a scene started, killed and reaped with it.
class Loopback {
 public:
  explicit Loopback(int backlog) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, backlog);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    proxy = Ipv4Endpoint{{127, 0, 0, 1}, ntohs(address.sin_port)};
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  ~Loopback() {
    for (const int fd : accepted) ::close(fd);
    ::close(listener);
    for (const pid_t child : children) {
      if (child <= 0) continue;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  void start_sleepers(int64_t count) {
    for (int64_t i = 0; i < count; ++i) children.push_back(spawn({"sleep", "300"}));
  }
  // A socket of ours connected here, its accepted end kept; the client's end goes to `ends`.
  int connect() {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    sockaddr_in own{};
    socklen_t length = sizeof own;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length);
    ends.push_back(Ipv4Endpoint{{127, 0, 0, 1}, ntohs(own.sin_port)});
    accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return client;
  }

  int listener = -1;
  sockaddr_in address{};
  Ipv4Endpoint proxy;
  std::vector<Ipv4Endpoint> ends;
  std::vector<int> accepted;
  std::vector<pid_t> children;
};

// `sleepers` sleeping processes and one curl connected to a listener that never answers, the curl
// started after the sleepers (the newest process) or before them (older than all of them).
class Scene {
 public:
  Scene(int64_t sleepers, bool client_first) : loopback_(4) {
    const auto start_client = [&] {
      loopback_.children.push_back(spawn({"curl", "-s", "--max-time", "300",
                                          "http://127.0.0.1:" + std::to_string(loopback_.proxy.port) + "/"}));
      loopback_.accepted.push_back(::accept4(loopback_.listener, nullptr, nullptr, SOCK_CLOEXEC));
    };
    if (client_first) start_client();
    loopback_.start_sleepers(sleepers);
    if (!client_first) start_client();

    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    ::getpeername(loopback_.accepted.back(), reinterpret_cast<sockaddr*>(&peer), &peer_length);
    client = Ipv4Endpoint{{127, 0, 0, 1}, ntohs(peer.sin_port)};
    proxy = loopback_.proxy;
  }

  Ipv4Endpoint client;
  Ipv4Endpoint proxy;

 private:
  Loopback loopback_;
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

// A burst: one old client opens kBurst connections at once, as a browser or a load generator does,
// and the proxy looks them all up together, on 8 threads of the blocking pool. None of them finds
// its socket noted at first; the CPU time is the whole process's, per burst (the items are its
// connections).
constexpr int kBurst = 64;
void BM_ResolveClientInfoBurst(benchmark::State& state) {
  Loopback scene(kBurst);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.push_back(scene.connect());
    posix_spawn_file_actions_adddup2(&actions, clients.back(), 3 + i);
  }
  std::string sleep = "sleep", seconds = "300";
  char* argv[] = {sleep.data(), seconds.data(), nullptr};
  pid_t holder = -1;
  if (posix_spawnp(&holder, "sleep", &actions, nullptr, argv, environ) == 0) scene.children.push_back(holder);
  posix_spawn_file_actions_destroy(&actions);
  for (const int client : clients) ::close(client);
  scene.start_sleepers(state.range(0));

  constexpr int kThreads = 8;
  std::atomic<int> found{0};
  for (auto _ : state) {
    const auto facts = corvane::platform::make_process_facts();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = static_cast<std::size_t>(t); i < scene.ends.size(); i += kThreads) {
          const auto info = corvane::proxy::client_info::resolve_client_info(
              scene.ends[i], scene.proxy, *facts, corvane::platform::socket_inode(scene.accepted[i]));
          if (info && info->display_name == "sleep") found.fetch_add(1);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  if (found.load() != static_cast<int>(state.iterations()) * kBurst)
    state.SkipWithError("a client of the burst was not found");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBurst);
}
BENCHMARK(BM_ResolveClientInfoBurst)
    ->Arg(300)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A client that closed its end at once (a port check, a client that gave up): only the proxy's own
// end is left, and nobody else is found.
void BM_ResolveClientInfoGoneClient(benchmark::State& state) {
  Loopback scene(4);
  scene.start_sleepers(state.range(0));
  ::close(scene.connect());
  const auto facts = corvane::platform::make_process_facts();
  bool found = false;
  for (auto _ : state) {
    found = corvane::proxy::client_info::resolve_client_info(
                scene.ends[0], scene.proxy, *facts, corvane::platform::socket_inode(scene.accepted[0]))
                .has_value();
    benchmark::DoNotOptimize(found);
  }
  if (found) state.SkipWithError("a gone client was found");
}
BENCHMARK(BM_ResolveClientInfoGoneClient)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
