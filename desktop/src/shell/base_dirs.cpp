// The base folders the front end asks for by number: the XDG base and user directories, the home
// folder and the data directory.
#include "shell/base_dirs.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

// Turns a directory number into a path, using environment variables, the user-dirs.dirs file and
// the folders the caller supplies. HOME is checked before the number is looked at, so without an
// absolute HOME even numbers that do not depend on it are refused. Nothing is cached: each request
// for a user folder reads the file again. Paths are only computed, so a returned folder may not
// exist.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An XDG base directory: the variable when it holds an absolute path, else its default under home.
fs::path xdg_base(const EnvLookup& env, const char* var, const fs::path& home, const char* fallback) {
  const auto value = env(var);
  // Unset, empty and relative values all fall back: with home /home/u, XDG_CACHE_HOME=cache still
  // gives /home/u/.cache.
  if (value && !value->empty() && value->front() == '/') return *value;
  return home / fallback;
}

// A folder of the XDG user directories file, e.g. XDG_MUSIC_DIR; none when the file does not name
// it or names the home folder itself, which is how the file turns a folder off.
std::optional<fs::path> xdg_user_dir(const EnvLookup& env, const fs::path& home, std::string_view key) {
  // A file that cannot be opened yields no lines, which ends as no folder found.
  std::ifstream dirs(xdg_base(env, "XDG_CONFIG_HOME", home, ".config") / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(dirs, line)) {
    std::string_view text = trim(line);
    // The "=" must follow the key directly, so a longer name sharing the prefix does not match. On
    // a line holding just the key, substr starts at the end and gives an empty view instead of
    // throwing.
    if (!text.starts_with(key) || text.substr(key.size(), 1) != "=") continue;
    text.remove_prefix(key.size() + 1);
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') continue;
    text = text.substr(1, text.size() - 2);
    // With home /home/u, "$HOME/Music" becomes /home/u/Music. "$HOME/" is exactly six characters,
    // so it fails the size test and clears the result. The loop runs on after a match, so the last
    // well-formed line for the key wins, even when it clears an earlier one.
    if (text.starts_with("$HOME/") && text.size() > 6)
      found = home / std::string(text.substr(6));
    else if (text.starts_with("/"))
      found = fs::path(std::string(text));
    else
      found.reset();
  }
  return found;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, as a later change to the environment may invalidate the pointer from getenv.
    return std::string(value);
  };
}

std::expected<fs::path, std::string> resolve_base_directory(int directory, const BaseDirSources& sources) {
  const auto& env = sources.env;
  const auto home_value = env("HOME");
  if (!home_value || home_value->empty() || home_value->front() != '/')
    return std::unexpected("the home folder is unknown (HOME is not set)");
  const fs::path home = *home_value;
  const auto user_dir = [&](std::string_view key,
                            std::string_view name) -> std::expected<fs::path, std::string> {
    if (auto dir = xdg_user_dir(env, home, key)) return *dir;
    // Downloads alone has a fallback, used also when the file turns the folder off; the other user
    // folders report an error.
    if (key == "XDG_DOWNLOAD_DIR") return home / "Downloads";
    return std::unexpected(fmt::format("the {} folder is not set on this desktop", name));
  };
  using D = BaseDirectory;
  // The enum's underlying type is int, so casting any number is well defined. One outside 1 to 23,
  // such as 0 or 24, matches no case and reaches the error after the switch.
  switch (static_cast<D>(directory)) {
    case D::Audio:
      return user_dir("XDG_MUSIC_DIR", "music");
    case D::Cache:
      return xdg_base(env, "XDG_CACHE_HOME", home, ".cache");
    case D::Config:
      return xdg_base(env, "XDG_CONFIG_HOME", home, ".config");
    case D::Data:
    case D::LocalData:
      return xdg_base(env, "XDG_DATA_HOME", home, ".local/share");
    case D::Document:
      return user_dir("XDG_DOCUMENTS_DIR", "documents");
    case D::Download:
      return user_dir("XDG_DOWNLOAD_DIR", "downloads");
    case D::Picture:
      return user_dir("XDG_PICTURES_DIR", "pictures");
    case D::Public:
      return user_dir("XDG_PUBLICSHARE_DIR", "public");
    case D::Video:
      return user_dir("XDG_VIDEOS_DIR", "videos");
    case D::Resource:
      return sources.resources;
    case D::Temp: {
      const auto tmp = env("TMPDIR");
      return tmp && !tmp->empty() && tmp->front() == '/' ? fs::path(*tmp) : fs::path("/tmp");
    }
    // The program keeps its settings and data in one folder.
    case D::AppConfig:
    case D::AppData:
    case D::AppLocalData:
      return sources.data_dir;
    case D::AppCache:
      return xdg_base(env, "XDG_CACHE_HOME", home, ".cache") / sources.identifier;
    case D::AppLog:
      return sources.data_dir / "logs";
    case D::Desktop:
      return user_dir("XDG_DESKTOP_DIR", "desktop");
    case D::Executable:
      return home / ".local/bin";
    case D::Font:
      return xdg_base(env, "XDG_DATA_HOME", home, ".local/share") / "fonts";
    case D::Home:
      return home;
    case D::Runtime: {
      const auto runtime = env("XDG_RUNTIME_DIR");
      // Unlike the temporary folder, this one has no default, so a relative value is refused just
      // like a missing one.
      if (runtime && !runtime->empty() && runtime->front() == '/') return fs::path(*runtime);
      return std::unexpected("the runtime folder is not set on this desktop (XDG_RUNTIME_DIR)");
    }
    case D::Template:
      return user_dir("XDG_TEMPLATES_DIR", "templates");
  }
  return std::unexpected(fmt::format("unknown base directory {}", directory));
}

}  // namespace corvane::shell
