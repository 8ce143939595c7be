// The self-updater's commands over the desktop state's updater, and the bridge-command install.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "app/updater_wiring.h"
#include "desktop/desktop_state.h"
#include "ipc/bindings/bindings.h"
#include "ipc/dispatcher.h"
#include "shell/shell.h"
#include "state/app_state.h"
#include "updater/check.h"
#include "updater/update_state.h"

namespace corvane::ipc {

namespace {

using desktop::DesktopState;
using updater::UpdateSnapshot;

constexpr const char* kNoUpdater = "The updater is not running";

// The snapshot in its own key order, as the front end reads it.
struct SnapshotAnswer {
  UpdateSnapshot value;
  std::string to_json() const { return updater::to_json(value).dump(); }
};
using Answered = std::expected<SnapshotAnswer, std::string>;

std::expected<std::shared_ptr<updater::AppUpdater>, std::string> updater_of(const DesktopState& d) {
  if (auto u = d.updater()) return u;
  return std::unexpected(std::string(kNoUpdater));
}

Answered snapshot_json(const std::expected<UpdateSnapshot, std::string>& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return SnapshotAnswer{*snapshot};
}

boost::asio::awaitable<Answered> check_for_update(std::shared_ptr<state::AppState> app,
                                                  std::shared_ptr<DesktopState> desktop, shell::Shell&) {
  auto u = updater_of(*desktop);
  auto check = desktop->update_check();
  if (!u || !check) co_return std::unexpected(std::string(kNoUpdater));
  auto checked = co_await updater::check_for_update(**u, app->feature_flags(), *check);
  co_return snapshot_json(checked);
}

boost::asio::awaitable<std::expected<void, std::string>> restart_to_update(
    std::shared_ptr<DesktopState> desktop, shell::Shell& shell) {
  auto u = updater_of(*desktop);
  if (!u) co_return std::unexpected(u.error());
  auto at_exit = (*u)->prepare_restart();
  if (!at_exit) co_return std::unexpected(at_exit.error());
  // An update left for exit runs on the exit path; an installed one starts with the new program.
  if (*at_exit)
    shell.exit(0);
  else
    shell.restart();
  co_return std::expected<void, std::string>{};
}

}  // namespace

void bind_updater(Dispatcher& d, app::BridgeInstall bridge) {
  d.bind<"get_update_state">([](DesktopState& desktop) -> Answered {
    auto u = updater_of(desktop);
    if (!u) return std::unexpected(u.error());
    return SnapshotAnswer{(*u)->snapshot()};
  });
  d.bind<"check_for_update">(check_for_update);
  d.bind<"start_update">([](DesktopState& desktop) -> Answered {
    auto u = updater_of(desktop);
    if (!u) return std::unexpected(u.error());
    return snapshot_json((*u)->start());
  });
  d.bind<"cancel_update">([](DesktopState& desktop) -> Answered {
    auto u = updater_of(desktop);
    if (!u) return std::unexpected(u.error());
    return SnapshotAnswer{(*u)->cancel()};
  });
  d.bind<"retry_update_now">([](DesktopState& desktop) -> std::expected<void, std::string> {
    auto u = updater_of(desktop);
    if (!u) return std::unexpected(u.error());
    (*u)->retry_now();
    return {};
  });
  d.bind<"restart_to_update">(restart_to_update);
  d.bind<"install_mcp_command">([bridge]() { return app::install_mcp_command(bridge); });
}

void bind_updater(Dispatcher& d) {
  bind_updater(d, app::system_bridge_install());
}

}  // namespace corvane::ipc
