// The updater and the bridge-command installer as the desktop program builds and connects them.
#include "app/updater_wiring.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "base/blocking_pool.h"
#include "context/app_context.h"
#include "platform/command_runner.h"
#include "shell/shell.h"
#include "updater/download.h"

namespace corvane::app {

namespace asio = boost::asio;

std::shared_ptr<updater::AppUpdater> make_app_updater(asio::any_io_executor executor,
                                                      base::BlockingPool& pool) {
  return std::make_shared<updater::AppUpdater>(
      std::make_shared<updater::AsioJobRunner>(std::move(executor), pool));
}

void connect_updater(updater::AppUpdater& updater, shell::Shell& shell) {
  updater.connect([&shell](const updater::UpdateSnapshot& snapshot) {
    // The main window's page shows the updater; no other page listens.
    if (auto error = shell.emit_to("main", kUpdateChangedEvent, updater::to_json(snapshot).dump()))
      spdlog::warn("Failed to emit {}: {}", kUpdateChangedEvent, *error);
  });
}

updater::CheckContext make_update_check(const context::AppContext& context,
                                        std::shared_ptr<updater::UpdateInstaller> installer,
                                        base::BlockingPool& pool) {
  updater::CheckContext check;
  // The feed compares plain release numbers; a pre-release tag is not part of them.
  check.current_version =
      fmt::format("{}.{}.{}", context.version().major, context.version().minor, context.version().patch);
  check.public_key = context.updater_pubkey();
  check.installer = std::move(installer);
  check.pool = &pool;
  return check;
}

void ShellDialogs::ask(std::string title, std::string message, std::string accept, std::string decline,
                       std::function<void(mcp_command_install::DialogAnswer)> answered) {
  // The buttons carry the offer's own texts; closing the box declines.
  shell_.post([this, title = std::move(title), message = std::move(message), accept = std::move(accept),
               decline = std::move(decline), answered = std::move(answered)] {
    const bool accepted = shell_.choice_dialog("main", title, message, accept, decline);
    using K = mcp_command_install::DialogAnswer::Kind;
    answered({accepted ? K::Yes : K::No, {}});
  });
}

void ShellDialogs::show(std::string title, std::string message) {
  shell_.post([this, title = std::move(title), message = std::move(message)] {
    shell_.message_dialog("main", "message", title, message);
  });
}

mcp_command_install::OfferTexts offer_texts(desktop::Locale locale) {
  const auto text = [locale](std::string_view key) {
    return std::string(desktop::i18n::translate(locale, key));
  };
  return {text("mcpCommand.prompt"), text("mcpCommand.install"), text("mcpCommand.later"),
          text("mcpCommand.success"), text("mcpCommand.failure")};
}

BridgeInstall system_bridge_install() {
  return {platform::linux_bridge_location(),
          std::make_shared<updater::PkexecRunner>(platform::make_command_runner()), &base::blocking_pool()};
}

asio::awaitable<std::expected<void, std::string>> install_mcp_command(BridgeInstall install) {
  co_return co_await mcp_command_install::install(*install.where, *install.privileged, *install.pool);
}

void offer_bridge_command(const BridgeInstall& install, const std::filesystem::path& data_dir,
                          desktop::Locale locale, mcp_command_install::Dialogs& dialogs,
                          asio::any_io_executor executor) {
  mcp_command_install::offer_once(
      *install.where, data_dir, offer_texts(locale), dialogs,
      [install, executor](std::function<void(std::expected<void, std::string>)> done) {
        asio::co_spawn(
            executor, install_mcp_command(install),
            [done = std::move(done)](std::exception_ptr failed, std::expected<void, std::string> result) {
              if (failed) {
                try {
                  std::rethrow_exception(failed);
                } catch (const std::exception& e) {
                  result = std::unexpected(std::string(e.what()));
                } catch (...) {
                  result = std::unexpected(std::string("The MCP command install failed"));
                }
              }
              done(std::move(result));
            });
      });
}

}  // namespace corvane::app
