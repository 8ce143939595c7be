#pragma once
// The base folders the front end asks for by number ("plugin:path|resolve_directory"), found the
// way the desktop names them: the XDG base and user directories, the home folder, and this
// program's own data directory, whose exports the fs scope admits.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::shell {

// Numbered as the front end's client numbers them.
enum class BaseDirectory {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

// An environment variable's value; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct BaseDirSources {
  EnvLookup env;
  std::string identifier;           // the bundle identifier, for the app's own cache folder
  std::filesystem::path data_dir;   // the program's data directory
  std::filesystem::path resources;  // where the program's files are installed
};

std::expected<std::filesystem::path, std::string> resolve_base_directory(int directory,
                                                                         const BaseDirSources& sources);

}  // namespace corvane::shell
