#pragma once
// The real proxy port on 127.0.0.1 for end-to-end tests: a fresh application state in a temporary
// data folder, the listener, the connection tasks and the request handler on a runtime of their
// own, driven by curl or by raw sockets as a user's client would. The state's tasks, resolver and
// pool run on that runtime too, as in the desktop program, and the end is its stop: every task has
// ended or been aborted on the runtime's threads before the io_context that owns the sockets goes.

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "proxy/pipeline/script_runs.h"
#include "proxy/server/client_connection.h"
#include "proxy/server/machinery.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/server.h"
#include "proxy/server/tasks.h"
#include "proxy/upstream/pool.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "test_support.h"

namespace corvane::proxy::test {

class RunningProxy {
 public:
  // The desktop program's bound on a stop.
  static constexpr std::chrono::seconds kDrainTimeout{5};

  // The TLS interception of the run, made over its services; none gives raw tunnels.
  using MakeInterception =
      std::function<std::shared_ptr<Interception>(const std::shared_ptr<const ProxyServices>&)>;

  // `script_runs`: where script rules run instead of the rule engine's runner (a test's recorder);
  // `identify`: how local clients are named (none by default);
  // `prepare`: puts files into the empty data folder before the state loads it;
  // `configure`: changes the options the state is made with (its body budget, say).
  using Prepare = std::function<void(const std::filesystem::path& data_dir)>;
  using Configure = std::function<void(state::AppStateOptions&)>;

  explicit RunningProxy(std::shared_ptr<const pipeline::ScriptRuns> script_runs = nullptr,
                        const MakeInterception& make_interception = {}, ClientIdentifier identify = {},
                        const Prepare& prepare = {}, const Configure& configure = {}) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-running-proxy-{}-{}", ::getpid(), ++counter);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (prepare) prepare(dir_);
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    if (configure) configure(options);
    state_ = state::AppState::create(dir_, options);
    auto exchange_services =
        std::make_shared<ProxyServices>(*make_proxy_services(state_, process_os_lookup()));
    exchange_services->script_runs = std::move(script_runs);
    std::shared_ptr<Interception> interception =
        make_interception ? make_interception(exchange_services) : nullptr;
    auto handler = std::make_shared<ProxyConnectionHandler>(std::move(exchange_services),
                                                            std::move(interception), std::move(identify));
    ProxyServerServices services{runtime_.executor(),           proxy::task_registry(*state_),
                                 proxy::tunnel_budget(*state_), std::move(handler),
                                 [] { return true; },           nullptr};
    ProxyServer server = ProxyServer::with_shutdown(0, false, std::move(services), shutdown_);
    auto listener = server.bind();
    EXPECT_TRUE(listener);
    if (!listener) return;
    endpoint_ = *(*listener)->local_endpoint();
    auto receiver = server.subscribe_shutdown();
    run_ = boost::asio::co_spawn(boost::asio::make_strand(runtime_.io()),
                                 ProxyServer::run_with_listener_until_shutdown(
                                     std::move(server), std::move(*listener), std::move(receiver)),
                                 boost::asio::use_future);
  }
  ~RunningProxy() {
    shutdown_.send();
    if (run_.valid()) run_.wait_for(std::chrono::seconds(10));
    // The connections get a bounded time to end, then the rest is aborted; the idle upstream
    // connections go with the pool while the runtime still runs their drivers.
    auto drained =
        boost::asio::co_spawn(runtime_.io(), drain_then_abort(proxy::task_registry(*state_), kDrainTimeout),
                              boost::asio::use_future);
    drained.wait_for(kDrainTimeout + std::chrono::seconds(1));
    proxy::connection_pool(*state_)->clear();
    std::error_code ignored;  // background saves may still be writing into it
    std::filesystem::remove_all(dir_, ignored);
  }
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;

  state::AppState& state() { return *state_; }
  const std::shared_ptr<state::AppState>& shared_state() const { return state_; }
  const std::filesystem::path& data_dir() const { return dir_; }
  const boost::asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

  // curl through the proxy; what it prints, errors included.
  std::string curl(const std::string& args) {
    return run_command(
        fmt::format("curl -s -S --max-time 10 -x http://127.0.0.1:{} {} 2>&1", endpoint_.port(), args));
  }

  // Sends `bytes` on a new connection and reads until the proxy closes it.
  std::string raw(const std::string& bytes) {
    auto socket = connect_blocking(client_io_, endpoint_);
    boost::asio::write(socket, boost::asio::buffer(bytes));
    return read_to_end(socket).first;
  }

  // One request head on a new connection, "Connection: close" added unless it names it, so the
  // proxy ends the connection after its answer; what came back.
  std::string request(std::string head) {
    if (head.find("Connection: close") == std::string::npos)
      head.insert(head.size() - 2, "Connection: close\r\n");
    return raw(head);
  }

  // A new client connection to the proxy.
  boost::asio::ip::tcp::socket connect() { return connect_blocking(client_io_, endpoint_); }

 private:
  Runtime runtime_;
  boost::asio::io_context client_io_;
  std::filesystem::path dir_;
  std::shared_ptr<state::AppState> state_;
  ShutdownSender shutdown_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::future<std::expected<void, error::ProxyError>> run_;
};

}  // namespace corvane::proxy::test
