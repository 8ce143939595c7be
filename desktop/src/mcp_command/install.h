#pragma once
// Putting the bridge program on the search path as a symbolic link ("/usr/local/bin/corvane-mcp"),
// offered once per data directory. The link is made by a fixed script run as root; the bridge path
// reaches it as an argument, never as shell text.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/bridge_location.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::updater {
class PrivilegedRunner;
}

namespace corvane::mcp_command_install {

// The script run as root: $1 the bridge program, $2 the folder to link it from.
extern const char* const kInstallScript;

// Single quotes around the text, each single quote in it written '\''.
std::string shell_quote(std::string_view text);
// "/bin/sh -c {script} sh {bridge} {folder}", for a runner that takes one shell command line.
std::string shell_command_line(std::string_view bridge, std::string_view folder);

// What the shell's dialog facility reports.
struct DialogAnswer {
  enum class Kind { Yes, Ok, No, Cancel, Label, Closed };
  Kind kind = Kind::Closed;
  std::string label;  // for Label
};

// The desktop shell's message dialogs; neither call waits for the user.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void ask(std::string title, std::string message, std::string accept, std::string decline,
                   std::function<void(DialogAnswer)> answered) = 0;
  virtual void show(std::string title, std::string message) = 0;
};

// The localised texts "mcpCommand.prompt", ".install", ".later", ".success" and ".failure".
struct OfferTexts {
  std::string prompt, install, later, success, failure;
};

// The install: success, or the text the front end shows.
boost::asio::awaitable<std::expected<void, std::string>> install(const platform::BridgeLocation& where,
                                                                 updater::PrivilegedRunner& privileged,
                                                                 base::BlockingPool& pool);

// Asks once per data directory; `run_install` starts the install as a task and hands its result
// to the callback.
using InstallStarter = std::function<void(std::function<void(std::expected<void, std::string>)> done)>;
void offer_once(const platform::BridgeLocation& where, const std::filesystem::path& data_dir,
                const OfferTexts& texts, Dialogs& dialogs, InstallStarter run_install);

}  // namespace corvane::mcp_command_install
