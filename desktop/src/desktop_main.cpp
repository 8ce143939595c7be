// The desktop program with its window: setup, the run loop and the exit, in their order.
#include "desktop_main.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/app_menu.h"
#include "app/deep_link_socket.h"
#include "app/desktop_event_sink.h"
#include "app/exit_sequence.h"
#include "app/macos_window.h"
#include "app/main_window.h"
#include "app/program_runtime.h"
#include "app/tray.h"
#include "app/updater_wiring.h"
#include "app/url_scheme.h"
#include "app/window_refresh.h"
#include "base/blocking_pool.h"
#include "boot/boot.h"
#include "commands/window.h"
#include "desktop/appearance.h"
#include "desktop/deep_link.h"
#include "desktop/desktop_state.h"
#include "desktop/marker_trigger.h"
#include "desktop/menus.h"
#include "headless_mcp.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "platform/command_runner.h"
#include "platform/data_dir_lock.h"
#include "platform/keybinder_registrar.h"
#include "platform/libnotify_notifier.h"
#include "shell/base_dirs.h"
#include "shell/gtk/gtk_shell.h"
#include "state/app_state.h"
#include "updater/installer.h"

namespace corvane::desktop {

namespace asio = boost::asio;

bool open_display(int* argc, char*** argv) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  return shell::gtk_display_available(argc, argv);
}

namespace {

// The proxy the command line asked for, started once the engine is up, as the headless run starts
// it; a failure is logged and the window stays, so the user can start it there.
asio::awaitable<void> start_launch_proxy(std::shared_ptr<state::AppState> app, std::uint16_t port,
                                         bool system_proxy, bool print_port) {
  std::string failure;
  try {
    auto started = co_await app->start_proxy_internal(port, system_proxy);
    if (started) {
      spdlog::info("Corvane proxy listening on http://{}:{}", app->allow_lan() ? "0.0.0.0" : "127.0.0.1",
                   *started);
      if (print_port) {
        std::printf("%u\n", static_cast<unsigned>(*started));
        std::fflush(stdout);
      }
      co_return;
    }
    failure = started.error().user_text();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::error("Cannot start the proxy on port {}: {}", port, failure);
}

}  // namespace

int run_desktop(const context::AppContext& app_context, const LaunchOptions& launch) {
  app::ProgramRuntime runtime;
  auto& io = runtime.io;
  auto& connection_loops = runtime.connection_loops;

  shell::XdgOpener opener;
  shell::GtkShell shell(app_context, opener);
  ipc::ManagedStates states;
  states.set_deep_link_queue(std::make_shared<deep_link::DeepLinkQueue>());
  ipc::Dispatcher dispatcher(states, &shell, io.get_executor());
  ipc::bind_all(dispatcher);
  const app::BridgeInstall bridge = app::system_bridge_install();
  app::ShellDialogs dialogs(shell);
  // The notification permission is the session's notification server's.
  auto notifier = std::make_shared<desktop_platform::LibnotifyNotifier>();
  // The language of the moment, from any thread: the desktop state is registered once it is loaded.
  const auto current_locale = [&states] {
    auto desktop_state = states.desktop_state();
    return desktop_state ? desktop_state->get_locale() : Locale();
  };
  ipc::bind_notification_permission(dispatcher, notifier, current_locale);
  shell.set_invoke_handler([&dispatcher](ipc::Call& call) { return dispatcher.invoke_handler(call); });

  std::shared_ptr<state::AppState> app;
  std::shared_ptr<DesktopState> desktop;
  std::optional<platform::DataDirLock> lock;
  std::unique_ptr<app::DeepLinkListener> deep_links;
  std::unique_ptr<app::tray::Tray> tray;
  // The marker key, grabbed for the whole session; made once the toolkit runs.
  std::unique_ptr<desktop_platform::KeybinderRegistrar> shortcuts;
  // Whether the application menu is installed, so its switchers can be refilled. Main thread only.
  bool menu_built = false;
  int fatal = 0;
  const auto fail = [&](std::string text) {
    spdlog::error("{}", text);
    fatal = 1;
    shell.exit(1);
  };

  // The setup step, once the loop runs.
  shell.post([&] {
    const std::filesystem::path data_dir = state::default_data_dir();
    if (data_dir.empty()) return fail("Failed to get app data dir: HOME is not set");
    spdlog::info("Using app data dir: {}", data_dir.string());
    if (auto taken = platform::DataDirLock::shared(data_dir))
      lock.emplace(std::move(*taken));
    else
      spdlog::warn("Starting without the data directory lock: {}", taken.error().message());
    const app::MainWindow main_window_source{
        .shell = shell,
        .desktop = [&desktop] { return desktop; },
        .product_name = app_context.product_name(),
        .shutting_down = [&fatal, &app] { return fatal != 0 || (app && app->is_shutting_down()); },
    };

    desktop = DesktopState::load(data_dir, system_language_tag());
    states.set_desktop_state(desktop);

    // The updater replaces the folder the program runs from; pkexec where that is not ours to write.
    {
      auto updater = app::make_app_updater(io.get_executor(), base::blocking_pool());
      app::connect_updater(*updater, shell);
      std::filesystem::path install_dir;
      if (auto exe = bridge.where->executable_path()) install_dir = exe->parent_path();
      auto installer = std::make_shared<updater::ArchiveInstaller>(install_dir, bridge.privileged);
      desktop->set_updater(std::move(updater),
                           std::make_shared<const updater::CheckContext>(
                               app::make_update_check(app_context, installer, base::blocking_pool())));
    }
    // The engine's workspace and scenario changes refill the two switchers in place; a language
    // change builds the whole menu again.
    const auto refresh_switchers = [&shell, &app, &tray, &menu_built] {
      if (app) app::refresh_app_menu(shell, *app, menu_built);
      if (tray) tray->rebuild_menu();
    };
    auto desktop_app = std::make_shared<DesktopApp>();
    shortcuts = std::make_unique<desktop_platform::KeybinderRegistrar>();
    desktop_app->shortcuts = shortcuts.get();
    // Window titles and chrome: a language change re-titles the known windows, a theme change
    // reaches every open one.
    const std::string product = menus::product_display_name(app_context.product_name());
    desktop_app->refresh_localized_ui = [&shell, &app, &desktop, &tray, product] {
      const Locale locale = desktop ? desktop->get_locale() : Locale();
      if (app)
        if (auto error = app::install_app_menu(shell, locale, *app))
          spdlog::error("Failed to rebuild the application menu: {}", *error);
      if (tray) tray->rebuild_menu();
      app::retitle_windows(shell, locale, product);
    };
    desktop_app->refresh_window_appearance = [&shell](ThemeMode mode) {
      app::refresh_window_appearance(shell, mode);
    };
    // Moves, resizes and maximizing are remembered as they happen, for the next window of the
    // label; a window's remembered title-bar height goes with it.
    shell.set_window_event_handler([&shell, &desktop](std::string_view label, shell::WindowEvent event) {
      if (event == shell::WindowEvent::Changed && desktop) commands::window::capture(*desktop, shell, label);
      macos_window::handle_window_event(label, event);
    });
    desktop_app->emit = [&shell](std::string_view event,
                                 const nlohmann::json& payload) -> std::expected<void, std::string> {
      if (auto error = shell.emit(event, payload.dump())) return std::unexpected(std::move(*error));
      return {};
    };
    // The tray, made before the engine so the event sink can reach it; its icon comes after the window.
    {
      app::tray::TrayHooks hooks;
      hooks.app_state = [&app] { return app; };
      hooks.desktop_state = [&desktop] { return desktop; };
      const auto& icon = app_context.default_window_icon;
      hooks.icon_rgba.assign(icon.rgba.begin(), icon.rgba.end());
      hooks.icon_width = icon.width;
      hooks.icon_height = icon.height;
      hooks.runtime = io.get_executor();
      hooks.add_marker = [&app, &desktop, &shell, notifier] {
        if (!app) return;
        const auto main = shell.window_state("main");
        marker_trigger::add_marker(app->request_markers(), desktop ? desktop->get_locale() : Locale(),
                                   main && main->focused, notifier);
      };
      desktop_app->add_marker = hooks.add_marker;
      hooks.show_main_window = [main_window_source] { app::show_main_window(main_window_source); };
      hooks.open_window = app::tray::tool_window_opener(
          shell, [&desktop] { return desktop; }, std::this_thread::get_id());
      tray = std::make_unique<app::tray::Tray>(shell, std::move(hooks));
      desktop_app->rebuild_tray = [&tray] { tray->rebuild_menu(); };
      desktop_app->set_tray_visible = [&tray](bool visible) { return tray->set_tray_visible(visible); };
    }
    desktop->connect(desktop_app);
    // Every click reaches this one listener: the tray takes its own ids, the application menu its
    // own and the switcher entries, so one click on a switcher switches once.
    shell.set_menu_handler([&app, &tray, &shell](std::string_view id) {
      tray->handle_menu_event(id);
      app::handle_menu_event(shell, app, id);
    });

    boot::BootOptions options;
    options.event_sink = std::make_shared<app::DesktopEventSink>(
        shell, refresh_switchers, [&tray] { tray->update_tray_menu(); }, notifier, current_locale);
    options.manage_system_proxy = true;
    options.state.executor = io.get_executor();
    try {
      auto booted = boot::boot_core(data_dir, std::move(options));
      if (!booted) return fail(booted.error().message());
      app = std::move(*booted);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    // Moves, resizes and maximizing are written as they happen, for the next window of the label.
    desktop->start_window_geometry_writer();
    app->set_connection_executor([&connection_loops] { return connection_loops.next(); });
    app->set_session_executor([&connection_loops] { return connection_loops.next_set_apart(); });
    states.set_app_state(app);
    desktop::start_mcp_if_enabled(io.get_executor(), app);
    if (launch.start_proxy())
      asio::co_spawn(io,
                     start_launch_proxy(app, launch.port.value_or(app->proxy_port()), launch.system_proxy,
                                        launch.print_port),
                     asio::detached);

    // Where the user left it, as when the tray builds it again.
    if (auto error = app::create_main_window(main_window_source)) return fail(*error);
    if (auto error = app::install_app_menu(shell, desktop->get_locale(), *app)) return fail(*error);
    menu_built = true;
    app::offer_bridge_command(bridge, data_dir, desktop->get_locale(), dialogs, io.get_executor());

    // A press adds a marker from any program; a refusal (another program holds the keys, or no
    // X11) is logged and the setting stays as the user chose it.
    desktop->register_marker_shortcut();
    if (auto created = tray->create_tray_with_visibility(desktop->get_tray_icon_visible()); !created)
      spdlog::error("Failed to create system tray: {}", created.error());

    // The links this start came with, and those later starts hand over a socket, wait for the
    // page; each batch with an action brings the main window forward.
    const deep_link::DeepLinkHooks link_hooks = app::deep_link_hooks(main_window_source);
    auto link_queue = states.deep_link_queue();
    deep_link::handle_open_urls(*link_queue, launch.launch_urls, link_hooks);
    if (auto listener =
            app::DeepLinkListener::start(io.get_executor(), data_dir / app::kDeepLinkSocketName,
                                         [&shell, link_queue, link_hooks](std::vector<std::string> urls) {
                                           shell.post([link_queue, link_hooks, urls = std::move(urls)] {
                                             deep_link::handle_open_urls(*link_queue, urls, link_hooks);
                                           });
                                         }))
      deep_links = std::move(*listener);
    else
      spdlog::warn("Deep links of later starts will not reach this one: {}", listener.error());
    // Links opened elsewhere on the desktop start this program (or reach it through the socket).
    if (auto exe = bridge.where->executable_path())
      base::blocking_pool().post([exe = *exe] {
        auto runner = platform::make_command_runner();
        if (auto registered = app::register_url_scheme(shell::process_env(), exe, *runner); !registered)
          spdlog::warn("Links of the corvane: scheme may not reach this program: {}", registered.error());
        else if (*registered)
          spdlog::info("Registered {} as the handler of corvane: links", exe.string());
      });
  });

  // A signal quits as the menu's Quit does.
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&shell](const boost::system::error_code& ec, int) {
    if (!ec) shell.exit(0);
  });

  app::ExitSequence exit_sequence({
      .shutdown =
          [&] {
            if (!app) return;
            try {
              asio::co_spawn(io, app->drain_and_stop_proxy(state::AppState::kStopDrainTimeout),
                             asio::use_future)
                  .get();
            } catch (const std::exception& e) {
              spdlog::error("Stopping the proxy failed: {}", e.what());
            }
            boot::shutdown_core(*app);
          },
      .flush_geometry =
          [&] {
            if (desktop) desktop->flush_window_geometry();
          },
      .final_flush =
          [&] {
            if (app) boot::final_flush_core(app);
          },
      .run_installer =
          [&] {
            if (!desktop) return;
            if (auto updater = desktop->updater()) updater->run_exit_installer();
          },
  });
  const int code = shell.run([&](shell::RunEvent event) { exit_sequence.on_run_event(event); });
  signals.cancel();
  deep_links.reset();
  connection_loops.wind_down(std::chrono::seconds(2));
  runtime.stop();
  // Everything is flushed and the lock's descriptor closes on exec.
  if (fatal == 0 && shell.restart_requested()) spdlog::error("{}", shell::restart_process());
  return fatal != 0 ? fatal : code;
}

}  // namespace corvane::desktop

extern "C" int corvane_window_main(int* argc, char*** argv, const corvane::context::AppContext* app_context,
                                   const corvane::desktop::LaunchOptions* options) {
  if (!corvane::desktop::open_display(argc, argv)) return corvane::desktop::kNoDisplay;
  return corvane::desktop::run_desktop(*app_context, *options);
}
