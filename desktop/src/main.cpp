// The desktop program. With a display it opens the desktop shell (desktop_main.cpp, in the window
// module the program loads then, so a headless run never maps the toolkit). Without one,
// or with --headless, it runs the engine headless: the process is prepared, the data directory
// locked and the engine booted, then the proxy runs on 127.0.0.1 at the configured port (4545
// unless set) until SIGINT, SIGTERM or SIGHUP, and the engine shuts down in its fixed order.
#include <dlfcn.h>
#include <spdlog/spdlog.h>
#include <strings.h>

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
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/deep_link_socket.h"
#include "base/io_workers.h"
#include "base/logging.h"
#include "base/runtime.h"
#include "boot/boot.h"
#include "boot/prepare.h"
#include "context/app_context.h"
#include "corvane_version.h"
#include "desktop_main.h"
#include "headless_mcp.h"
#include "platform/data_dir_lock.h"
#include "proxy/server/machinery.h"
#include "proxy/server/tasks.h"
#include "state/app_state.h"

namespace {

namespace asio = boost::asio;
using namespace corvane;

constexpr const char* kHelp =
    "Corvane " CORVANE_VERSION
    " - HTTP and HTTPS debugging proxy\n"
    "\n"
    "Usage: corvane [--headless] [--port N] [--print-port] [--system-proxy] [URL...] | --help | --version\n"
    "\n"
    "Opens the desktop window when a display is available. Headless (no display, or --headless), it\n"
    "runs the proxy on 127.0.0.1 (every interface when LAN access is on) at the configured port,\n"
    "4545 unless set, with the settings of the data directory under HOME, until SIGINT, SIGTERM or\n"
    "SIGHUP (the terminal it was started from closing). With the window, --port, --print-port and\n"
    "--system-proxy start the proxy the same way once the window's setup has run.\n"
    "  --headless     run without a window even when a display is available\n"
    "  --port N       listen on port N instead (0: a free port the system chooses)\n"
    "  --print-port   write the bound port on standard output once listening\n"
    "  --system-proxy point the system proxy at Corvane while it runs (reset at exit)\n"
    "  URL            a launch link of the \"corvane:\" or \"corvane-dev:\" scheme, for the window:\n"
    "                 corvane://settings/SECTION opens the settings there, and\n"
    "                 corvane://mcp/connect?client=NAME[&scope=user|workspace] starts connecting an\n"
    "                 MCP client (vscode, cursor, codex, claude-code, jetbrains). When Corvane is\n"
    "                 already running, the links go to it and this start ends; headless, they are\n"
    "                 ignored.\n";

// How long the connection loops may take to unwind the aborted connections at a stop.
constexpr std::chrono::seconds kLoopGrace{2};

std::optional<std::uint16_t> parse_port_arg(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool display_named() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Loads the window module from the program's folder and runs the program with its window; no
// result when the module cannot be loaded or the display cannot be opened (the run is headless
// then). The module stays loaded: the toolkit is never unloaded.
std::optional<int> run_window(int* argc, char*** argv, const context::AppContext& app_context,
                              const desktop::LaunchOptions& options) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    spdlog::error("Cannot load the window: the program's path is unknown ({}); running headless",
                  ec.message());
    return std::nullopt;
  }
  const std::string module = (exe.parent_path() / CORVANE_WINDOW_MODULE).string();
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  using Entry = int (*)(int*, char***, const context::AppContext*, const desktop::LaunchOptions*);
  auto entry = handle != nullptr ? reinterpret_cast<Entry>(dlsym(handle, "corvane_window_main")) : nullptr;
  if (entry == nullptr) {
    const char* why = dlerror();
    spdlog::error("Cannot load the window: {}; running headless", why != nullptr ? why : module);
    return std::nullopt;
  }
  const int status = entry(argc, argv, &app_context, &options);
  if (status == desktop::kNoDisplay) return std::nullopt;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port_override;
  bool print_port = false;
  bool system_proxy = false;
  bool headless = false;
  std::vector<std::string> launch_urls;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
      continue;
    }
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
    if (std::strcmp(argv[i], "--system-proxy") == 0) {
      system_proxy = true;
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
    // URLs of our scheme the desktop opens the program with; a scheme is read in any letter case.
    if (strncasecmp(argv[i], "corvane:", 8) == 0 || strncasecmp(argv[i], "corvane-dev:", 12) == 0) {
      launch_urls.emplace_back(argv[i]);
      continue;
    }
    std::fprintf(stderr, "corvane: unknown argument '%s'\n\n%s", argv[i], kHelp);
    return 2;
  }
  base::init_logging();
  boot::prepare_process();
  // Built before anything else runs; a failed build ends the process with status 101.
  const context::AppContext app_context =
      context::build_app_context_or_exit(CORVANE_VERSION, context::FrontendAssets{});
  if (!launch_urls.empty() && !headless) {
    // A running instance takes the links; this start then has nothing more to do.
    const std::filesystem::path dir = state::default_data_dir();
    if (!dir.empty() && app::forward_deep_links(dir / app::kDeepLinkSocketName, launch_urls)) {
      spdlog::info("Handed {} deep link(s) to the running instance", launch_urls.size());
      return 0;
    }
  }
  if (!headless && display_named()) {
    const desktop::LaunchOptions options{.launch_urls = launch_urls,
                                         .port = port_override,
                                         .print_port = print_port,
                                         .system_proxy = system_proxy};
    if (const auto status = run_window(&argc, &argv, app_context, options)) return *status;
  }

  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    spdlog::error("HOME is not set; there is no data directory to run from");
    return 1;
  }
  const std::filesystem::path data_dir = state::default_data_dir();

  const unsigned threads = 2;
  asio::io_context io(static_cast<int>(threads));
  auto work = asio::make_work_guard(io);
  if (!base::runtime::set(io.get_executor()))
    spdlog::warn("The async runtime was already chosen; keeping the first one");
  std::vector<std::thread> runners;
  for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  // Client connections run on event loops of their own, one thread each, handed out in turn; the
  // shared runtime keeps the listener, the signals, the timers of the state and background work.
  // Declared after the shared runtime, the loops (and any work left in them) go first at the end.
  // One loop for every two cores: the proxy shares its machine with the clients it serves and
  // often with their origins, and a loop per core left them fighting for the cores under load, so
  // each exchange cost far more time in switches between threads than the extra loops gave back.
  // The cores it may run on, not the machine's: pinned to two, it runs the loops two cores carry.
  const unsigned cores = base::usable_cores();
  // One more loop, set apart, carries the upstream HTTP/2 sessions: each serves every exchange to
  // its origin, and on a loop that also served client connections it became the one busy thread.
  base::IoWorkers connection_loops(std::max(2u, cores / 2), 1);
  auto finish = [&](int code) {
    work.reset();
    io.stop();
    for (auto& runner : runners) runner.join();
    connection_loops.stop();
    return code;
  };

  // Held for the life of the process; another copy's shared lock does not stop this one.
  auto lock = platform::DataDirLock::shared(data_dir);
  if (!lock) spdlog::warn("Starting without the data directory lock: {}", lock.error().message());

  // The stop: the proxy drains within its time, then the engine shuts down in order. A closing
  // terminal (SIGHUP) stops the same way. The signals are taken before the boot, so one that
  // arrives during it is kept and handled once the proxy listens.
  std::promise<void> stop_requested;
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    spdlog::info("Received signal {}; stopping the proxy", signal);
    stop_requested.set_value();
  });

  boot::BootOptions options;
  options.manage_system_proxy = true;
  options.state.executor = io.get_executor();
  std::shared_ptr<state::AppState> app;
  try {
    auto booted = boot::boot_core(data_dir, std::move(options));
    if (!booted) {
      spdlog::error("Cannot create the data directory {}: {}", data_dir.string(), booted.error().message());
      return finish(1);
    }
    app = std::move(*booted);
  } catch (const std::exception& e) {
    // The load itself goes on past any state file it cannot use; what is left is the state's own
    // set-up, and the runtime threads must still be joined if that throws.
    spdlog::error("Cannot set up the application state from {}: {}", data_dir.string(), e.what());
    return finish(1);
  }
  app->set_connection_executor([&connection_loops] { return connection_loops.next(); });
  app->set_session_executor([&connection_loops] { return connection_loops.next_set_apart(); });

  const std::uint16_t port = port_override.value_or(app->proxy_port());
  // The future hands on what the start threw; it is logged and ends the run like a failed start.
  std::optional<std::string> start_failure;
  std::expected<std::uint16_t, error::ProxyError> started = 0;
  try {
    started = asio::co_spawn(io, app->start_proxy_internal(port, system_proxy), asio::use_future).get();
    if (!started) start_failure = started.error().user_text();
  } catch (const std::exception& e) {
    start_failure = e.what();
  }
  if (start_failure) {
    spdlog::error("Cannot start the proxy on port {}: {}", port, *start_failure);
    boot::shutdown_core(*app);
    boot::final_flush_core(app);
    return finish(1);
  }
  spdlog::info("Corvane proxy listening on http://{}:{}", app->allow_lan() ? "0.0.0.0" : "127.0.0.1",
               *started);
  if (print_port) {
    std::printf("%u\n", static_cast<unsigned>(*started));
    std::fflush(stdout);
  }

  desktop::start_mcp_if_enabled(io.get_executor(), app);

  // SIGUSR1 logs the live proxy tasks by kind, so a soak (or a user chasing a leak) can see them.
  asio::signal_set status_signal(io, SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> report_tasks =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        const auto& registry = proxy::task_registry(*app);
        using Kind = proxy::ProxyTaskKind;
        spdlog::info("Live proxy tasks: {} ({} connection, {} blind-tunnel, {} mitm, {} upgrade, {} prewarm)",
                     registry.size(), registry.count(Kind::Connection), registry.count(Kind::BlindTunnel),
                     registry.count(Kind::Mitm), registry.count(Kind::Upgrade),
                     registry.count(Kind::Prewarm));
        status_signal.async_wait(report_tasks);
      };
  status_signal.async_wait(report_tasks);

  stop_requested.get_future().wait();
  status_signal.cancel();
  try {
    asio::co_spawn(io, app->drain_and_stop_proxy(state::AppState::kStopDrainTimeout), asio::use_future).get();
  } catch (const std::exception& e) {
    // The rest of the shutdown still runs: the state is flushed and the loops are joined.
    spdlog::error("Stopping the proxy failed: {}", e.what());
  }
  boot::shutdown_core(*app);
  // The engine's final flush, once the proxy has drained and before the loops wind down.
  boot::final_flush_core(app);
  // The aborted connections unwind on their own loops while every loop and the shared runtime
  // still run; whatever is left after the grace is dropped by the loops' stop, with the state still
  // held here so that it never goes inside a loop's teardown.
  if (!connection_loops.wind_down(kLoopGrace))
    spdlog::debug("Connection loops still had work after {}; dropping it",
                  proxy::format_duration(kLoopGrace));
  spdlog::info("Proxy stopped");
  const int code = finish(0);
  base::flush_logging();
  return code;
}
