// Linking the bridge program onto the search path through a fixed script run as root.
#include "mcp_command/install.h"

#include <spdlog/spdlog.h>

#include "base/blocking_pool.h"
#include "commands/blocking_job.h"
#include "mcp/command_status.h"
#include "storage/persistence/path_writer.h"
#include "updater/installer.h"

namespace corvane::mcp_command_install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "mcp-command-prompted";
constexpr std::string_view kTitle = "Corvane";

std::string refusal_text(mcp::McpCommandState state) {
  switch (state) {
    case mcp::McpCommandState::HelperMissing:
      return "The native MCP helper is missing";
    case mcp::McpCommandState::DevelopmentBuild:
      return "Development builds do not register a global command";
    default:
      return "Move Corvane.app to Applications and launch it there first";
  }
}

// Component by component, as written in the link: a relative target is not this program.
bool links_to(const fs::path& link, const fs::path& bridge) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  if (ec) return false;
  return std::equal(target.begin(), target.end(), bridge.begin(), bridge.end());
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

const char* const kInstallScript =
    "set -eu\n"
    "bridge=$1\n"
    "folder=$2\n"
    "ours() {\n"
    "  case \"$1\" in\n"
    "    /*/Corvane.app/Contents/MacOS/corvane-mcp) return 0 ;;\n"
    "    /*/corvane-mcp) [ -f \"${1%/corvane-mcp}/corvane\" ] ;;\n"
    "    *) return 1 ;;\n"
    "  esac\n"
    "}\n"
    "if ! ours \"$bridge\"; then\n"
    "  echo 'Install Corvane.app before registering its MCP command.' >&2; exit 1\n"
    "fi\n"
    "case \"$folder\" in\n"
    "  /*) ;;\n"
    "  *) exit 1 ;;\n"
    "esac\n"
    "if [ ! -f \"$bridge\" ] || [ ! -x \"$bridge\" ]; then\n"
    "  echo 'The native MCP helper is missing or not executable.' >&2; exit 1\n"
    "fi\n"
    "link=\"$folder/corvane-mcp\"\n"
    "/bin/mkdir -p \"$folder\"\n"
    "if [ -L \"$link\" ]; then\n"
    "  target=$(/usr/bin/readlink \"$link\")\n"
    "  if [ \"$target\" = \"$bridge\" ]; then exit 0; fi\n"
    "  if ours \"$target\"; then\n"
    "    /bin/unlink \"$link\"\n"
    "  else\n"
    "    echo \"Refusing to replace an unrelated command: $link\" >&2; exit 1\n"
    "  fi\n"
    "elif [ -e \"$link\" ]; then\n"
    "  echo \"Refusing to replace an existing file: $link\" >&2; exit 1\n"
    "fi\n"
    "/bin/ln -s \"$bridge\" \"$link\"\n";

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_command_line(std::string_view bridge, std::string_view folder) {
  return fmt::format("/bin/sh -c {} sh {} {}", shell_quote(kInstallScript), shell_quote(bridge), folder);
}

boost::asio::awaitable<std::expected<void, std::string>> install(const platform::BridgeLocation& where,
                                                                 updater::PrivilegedRunner& privileged,
                                                                 base::BlockingPool& pool) {
  auto helper = mcp::registrable_helper(where);
  if (!helper) co_return std::unexpected(refusal_text(helper.error()));
  const fs::path link = where.global_command_path();
  if (links_to(link, *helper)) co_return std::expected<void, std::string>{};
  const std::string bridge = helper->native();
  if (!valid_utf8(bridge)) co_return std::unexpected(std::string("The app path is not valid UTF-8"));
  // pkexec takes the argument vector as it is, in osascript's place.
  std::vector<std::string> argv{"/bin/sh", "-c", kInstallScript, "sh", bridge, link.parent_path().string()};
  auto run = [&privileged, argv] { return privileged.run(argv); };
  auto job = commands::run_job(pool, std::move(run));
  auto ran = co_await std::move(job);
  if (!ran) co_return std::unexpected(ran.error());
  if (!*ran) co_return std::unexpected(ran->error().text);
  if (!links_to(link, *helper))
    co_return std::unexpected(std::string("The MCP command link could not be verified"));
  co_return std::expected<void, std::string>{};
}

void offer_once(const platform::BridgeLocation& where, const fs::path& data_dir, const OfferTexts& texts,
                Dialogs& dialogs, InstallStarter run_install) {
  auto helper = mcp::registrable_helper(where);
  if (!helper) return;
  std::error_code ec;
  const auto marker = data_dir / kMarker;
  if (fs::exists(fs::symlink_status(marker, ec))) return;
  if (links_to(where.global_command_path(), *helper)) return;
  auto* shown = &dialogs;
  dialogs.ask(
      std::string(kTitle), texts.prompt, texts.install, texts.later,
      [shown, marker, texts, run_install](DialogAnswer answer) {
        using K = DialogAnswer::Kind;
        bool accepted = answer.kind == K::Yes || answer.kind == K::Ok ||
                        (answer.kind == K::Label && (answer.label == "Ok" || answer.label == texts.install));
        if (auto written = storage::persistence::write_atomic(marker, "1"); !written)
          spdlog::warn("Could not record MCP command setup prompt: {}", written.error().message());
        if (!accepted) return;
        run_install([shown, texts](std::expected<void, std::string> result) {
          shown->show(std::string(kTitle), result ? texts.success : texts.failure + "\n\n" + result.error());
        });
      });
}

}  // namespace corvane::mcp_command_install
