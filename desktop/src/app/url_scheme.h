#pragma once
// Makes the desktop hand "corvane:" links to this program: the user's desktop entry naming it, and
// that entry made the scheme's default handler. Done at every start with a window; a start finding
// the entry as it should be changes nothing.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/command_runner.h"
#include "shell/base_dirs.h"

namespace corvane::app {

// Writes the entry into the applications folder of the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share) when it differs from what is there, and then makes it the handler of
// "x-scheme-handler/corvane" with xdg-mime; true when it wrote. Blocking: run it on the pool.
std::expected<bool, std::string> register_url_scheme(const shell::EnvLookup& env,
                                                     const std::filesystem::path& executable,
                                                     platform::CommandRunner& runner);

}  // namespace corvane::app
