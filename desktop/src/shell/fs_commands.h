#pragma once
// The file-system commands of the shell ("plugin:fs|..."), confined to the home folder and the data
// directory: a path is checked as written and again with its links resolved, so a link inside the
// scope cannot lead out of it.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::shell {

struct FsRoots {
  std::filesystem::path home;
  std::filesystem::path data_dir;
};

// Whether a command of this name is served; `run_fs_command` answers JSON text or an error text.
bool serves_fs_command(std::string_view command);
std::expected<std::string, std::string> run_fs_command(std::string_view command, const nlohmann::json& args,
                                                       const FsRoots& roots);

}  // namespace corvane::shell
