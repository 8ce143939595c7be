// The desktop entry that makes the desktop hand our links to this program.
#include "app/url_scheme.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

#include "desktop/deep_link.h"

namespace corvane::app {

namespace {

constexpr std::chrono::seconds kSchemeHandlerTimeLimit{20};

}  // namespace

std::expected<bool, std::string> register_url_scheme(const shell::EnvLookup& env,
                                                     const std::filesystem::path& executable,
                                                     platform::CommandRunner& runner) {
  shell::BaseDirSources sources;
  sources.env = env;
  auto data = shell::resolve_base_directory(static_cast<int>(shell::BaseDirectory::Data), sources);
  if (!data) return std::unexpected("no folder for the desktop entry: " + data.error());
  const auto applications = *data / "applications";
  auto wrote = desktop::deep_link::install_desktop_entry(applications, executable);
  if (!wrote) return std::unexpected("cannot write the desktop entry " + wrote.error());
  // An entry already in place was made the handler when it was written; a user's later choice of
  // another handler stands.
  if (!*wrote) return false;
  auto command = desktop::deep_link::scheme_handler_command();
  platform::CommandLine line{command.front(),
                             {command.begin() + 1, command.end()},
                             std::chrono::duration_cast<std::chrono::milliseconds>(kSchemeHandlerTimeLimit)};
  auto ran = runner.run_output(line);
  std::optional<std::string> failure;
  if (!ran)
    failure = ran.error().text();
  else if (!ran->success())
    failure = fmt::format("{} ended with {}: {}", command.front(), ran->status.text(),
                          std::string_view(ran->stderr_bytes).substr(0, 500));
  if (!failure) return true;
  // Without the entry the next start writes it and asks again.
  std::error_code ignored;
  std::filesystem::remove(applications / desktop::deep_link::kDesktopEntryName, ignored);
  return std::unexpected(std::move(*failure));
}

}  // namespace corvane::app
