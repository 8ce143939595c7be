// The desktop program. Until its shell, boot and IPC land it runs the engine headless: the
// application state from the data directory under HOME and the proxy on 127.0.0.1 at the
// configured port (4545 unless set), until SIGINT, SIGTERM or SIGHUP.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking_pool.h"
#include "base/io_workers.h"
#include "base/logging.h"
#include "base/run_blocking.h"
#include "base/runtime.h"
#include "certs/manager.h"
#include "corvane_version.h"
#include "headless_mcp.h"
#include "platform/process_facts.h"
#include "proxy/client_connection.h"
#include "proxy/client_identifier.h"
#include "proxy/machinery.h"
#include "proxy/mitm/handler.h"
#include "proxy/proxy_services.h"
#include "proxy/server.h"
#include "proxy/tasks.h"
#include "state/app_state.h"
#include "state/app_state_options.h"

namespace {

namespace asio = boost::asio;
using namespace corvane;

constexpr const char* kHelp =
    "Corvane " CORVANE_VERSION
    " - HTTP and HTTPS debugging proxy\n"
    "\n"
    "Usage: corvane [--port N] [--print-port] | --help | --version\n"
    "\n"
    "Runs the proxy on 127.0.0.1 (every interface when LAN access is on) at the configured port,\n"
    "4545 unless set, with the settings of the data directory under HOME, until SIGINT, SIGTERM or\n"
    "SIGHUP (the terminal it was started from closing).\n"
    "  --port N       listen on port N instead (0: a free port the system chooses)\n"
    "  --print-port   write the bound port on standard output once listening\n";

constexpr std::chrono::seconds kDrainTimeout{5};
// How long the connection loops may take to unwind the aborted connections at a stop.
constexpr std::chrono::seconds kLoopGrace{2};

std::optional<std::uint16_t> parse_port_arg(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port_override;
  bool print_port = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("corvane %s\n", CORVANE_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--print-port") == 0) {
      print_port = true;
      continue;
    }
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port_override = parse_port_arg(argv[++i]);
      if (!port_override) {
        std::fprintf(stderr, "corvane: invalid port '%s'\n", argv[i]);
        return 2;
      }
      continue;
    }
    std::fprintf(stderr, "corvane: unknown argument '%s'\n\n%s", argv[i], kHelp);
    return 2;
  }
  base::init_logging();

  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    spdlog::error("HOME is not set; there is no data directory to run from");
    return 1;
  }
  const std::filesystem::path data_dir = state::default_data_dir();
  std::error_code dir_error;
  std::filesystem::create_directories(data_dir, dir_error);
  if (dir_error) {
    spdlog::error("Cannot create the data directory {}: {}", data_dir.string(), dir_error.message());
    return 1;
  }

  const unsigned threads = 2;
  asio::io_context io(static_cast<int>(threads));
  auto work = asio::make_work_guard(io);
  base::set_runtime_executor(io.get_executor());
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  // Client connections run on event loops of their own, one thread each, handed out in turn; the
  // shared runtime keeps the listener, the signals, the timers of the state and background work.
  // Declared after the shared runtime, the loops (and any work left in them) go first at the end.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  base::IoWorkers connection_loops(cores);
  auto finish = [&](int code) {
    work.reset();
    io.stop();
    for (auto& runner : runners) runner.join();
    connection_loops.stop();
    return code;
  };

  // The stop: no new connections, then the tasks get a bounded time to finish before the rest
  // is aborted. A closing terminal (SIGHUP) stops the same way. The signals are taken before the
  // start-up load, so one that arrives during it is kept and handled once the proxy listens.
  std::promise<void> stop_requested;
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    spdlog::info("Received signal {}; stopping the proxy", signal);
    stop_requested.set_value();
  });

  state::AppStateOptions options;
  options.executor = io.get_executor();
  std::shared_ptr<state::AppState> app;
  try {
    // The load itself goes on past any state file it cannot use; what is left is the state's own
    // set-up, and the runtime threads must still be joined if that throws.
    app = state::AppState::create(data_dir, options);
  } catch (const std::exception& e) {
    spdlog::error("Cannot set up the application state from {}: {}", data_dir.string(), e.what());
    return finish(1);
  }

  // The certificate authority is opened (generated on first use) before the proxy listens, so a
  // CA that cannot be read stops the start instead of failing every intercepted tunnel later.
  auto opened =
      asio::co_spawn(
          io,
          [&data_dir]()
              -> asio::awaitable<std::expected<std::shared_ptr<certs::CertificateManager>, certs::Error>> {
            co_return co_await base::run_blocking(
                base::blocking_pool(), [&data_dir] { return certs::CertificateManager::open(data_dir); });
          },
          asio::use_future)
          .get();
  if (!opened) {
    spdlog::error("Cannot open the certificate authority in {}: {}", data_dir.string(),
                  opened.error().full_text());
    return finish(1);
  }
  // Its leaf cache lives for this run; intercepted hosts are decrypted with it.
  const std::shared_ptr<certs::CertificateManager> certificates = std::move(*opened);
  const auto proxy_services = proxy::make_proxy_services(app, proxy::process_os_lookup());

  std::atomic<bool> running{true};
  proxy::ProxyServerServices services{
      io.get_executor(),
      proxy::task_registry(*app),
      proxy::tunnel_budget(*app),
      std::make_shared<proxy::ProxyConnectionHandler>(
          proxy_services, proxy::mitm::make_interception(proxy_services, certificates),
          proxy::process_client_identifier(platform::make_process_facts())),
      [&running] { return running.load(); },
      nullptr,
      [&connection_loops] { return connection_loops.next(); }};
  proxy::ShutdownSender shutdown;
  proxy::ProxyServer server = proxy::ProxyServer::with_shutdown(
      port_override.value_or(app->proxy_port()), app->allow_lan(), std::move(services), shutdown);
  auto listener = server.bind();
  if (!listener) {
    spdlog::error("Cannot listen on {}: {}", proxy::endpoint_text(server.address()),
                  listener.error().message());
    return finish(1);
  }
  const auto local = (*listener)->local_endpoint();
  if (!local) {
    spdlog::error("Failed to read bound proxy address: {}", local.error().message());
    return finish(1);
  }
  app->set_proxy_running(true);
  spdlog::info("Corvane proxy listening on http://{}", proxy::endpoint_text(*local));
  if (print_port) {
    std::printf("%u\n", static_cast<unsigned>(local->port()));
    std::fflush(stdout);
  }

  const auto mcp_server = desktop::start_mcp_if_enabled(io.get_executor(), app);

  auto receiver = server.subscribe_shutdown();
  auto listener_done =
      asio::co_spawn(asio::make_strand(io),
                     proxy::run_listener_task(std::move(server), std::move(*listener), std::move(receiver),
                                              [app] { app->set_proxy_running(false); }),
                     asio::use_future);

  stop_requested.get_future().wait();
  desktop::stop_mcp(*mcp_server, *app);
  running = false;
  shutdown.send();
  listener_done.wait_for(kDrainTimeout);
  auto drained = asio::co_spawn(io, proxy::drain_then_abort(proxy::task_registry(*app), kDrainTimeout),
                                asio::use_future);
  if (drained.wait_for(kDrainTimeout + std::chrono::seconds(1)) != std::future_status::ready ||
      !drained.get())
    spdlog::warn("Proxy drain timed out after {}; aborting remaining tasks",
                 proxy::format_duration(kDrainTimeout));
  proxy::connection_pool(*app)->clear();
  // The engine's final flush, once the proxy has drained and before the loops wind down: what
  // the last exchanges taught the client catalog is written now, whatever saves are still queued.
  app->flush_client_catalog();
  // The aborted connections unwind on their own loops while every loop and the shared runtime
  // still run; whatever is left after the grace is dropped by the loops' stop, with the state still
  // held here so that it never goes inside a loop's teardown.
  if (!connection_loops.wind_down(kLoopGrace))
    spdlog::debug("Connection loops still had work after {}; dropping it",
                  proxy::format_duration(kLoopGrace));
  spdlog::info("Proxy stopped");
  return finish(0);
}
