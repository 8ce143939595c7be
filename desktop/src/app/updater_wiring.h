#pragma once
// The self-updater and the bridge-command installer as the desktop program runs them: the updater's
// jobs on the runtime with their blocking steps on the pool, its changes sent to the pages, and the
// bridge command installed through the administrator prompt, offered once through the shell's
// message dialogs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/i18n.h"
#include "mcp_command/install.h"
#include "platform/bridge_location.h"
#include "updater/check.h"
#include "updater/installer.h"
#include "updater/update_state.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::context {
class AppContext;
}
namespace corvane::shell {
class Shell;
}

namespace corvane::app {

inline constexpr std::string_view kUpdateChangedEvent = "update:changed";

std::shared_ptr<updater::AppUpdater> make_app_updater(boost::asio::any_io_executor executor,
                                                      base::BlockingPool& pool);

// Every published snapshot goes to the pages as "update:changed"; a failed emit is logged only.
void connect_updater(updater::AppUpdater& updater, shell::Shell& shell);

// What each check reads: the program's version, the build's public key, and the installer that
// replaces the folder the program runs from.
updater::CheckContext make_update_check(const context::AppContext& context,
                                        std::shared_ptr<updater::UpdateInstaller> installer,
                                        base::BlockingPool& pool);

// The shell's message dialogs, shown on the main thread over the main window; the caller never
// waits for the user.
class ShellDialogs final : public mcp_command_install::Dialogs {
 public:
  explicit ShellDialogs(shell::Shell& shell) : shell_(shell) {}
  void ask(std::string title, std::string message, std::string accept, std::string decline,
           std::function<void(mcp_command_install::DialogAnswer)> answered) override;
  void show(std::string title, std::string message) override;

 private:
  shell::Shell& shell_;
};

mcp_command_install::OfferTexts offer_texts(desktop::Locale locale);

// Where the bridge program is, who runs the install script as root, and the pool it waits on.
struct BridgeInstall {
  std::shared_ptr<const platform::BridgeLocation> where;
  std::shared_ptr<updater::PrivilegedRunner> privileged;
  base::BlockingPool* pool = nullptr;
};
// This program's bridge, pkexec and the process's pool.
BridgeInstall system_bridge_install();

// The IPC command's body: null, or the error text.
boost::asio::awaitable<std::expected<void, std::string>> install_mcp_command(BridgeInstall install);

// The setup step's offer: at most once per data directory, the install run as a task on `executor`.
// `dialogs` outlives every answer (the program holds it to the end).
void offer_bridge_command(const BridgeInstall& install, const std::filesystem::path& data_dir,
                          desktop::Locale locale, mcp_command_install::Dialogs& dialogs,
                          boost::asio::any_io_executor executor);

}  // namespace corvane::app
