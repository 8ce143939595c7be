/*
 * Sorts the addresses a page wants to visit into allowed, handed to the system or refused, and
 * starts the desktop programs that open links and show files. The decision rests on the
 * lower-cased scheme and, for the development server, on an exact origin. Programs are started by
 * `spawn` with an argument list, and each child is waited for on a detached thread, so callers
 * learn only whether the start worked.
 */
#include "shell/navigation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "context/permissions.h"

extern char** environ;

namespace corvane::shell {

std::string uri_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  // No colon, or nothing before it, means no scheme; a relative path such as "page/index.html"
  // ends here.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return {};
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

bool is_our_page(std::string_view uri, std::string_view dev_origin) {
  if (!dev_origin.empty() && uri.starts_with(dev_origin)) {
    // The origin must end where the URL's authority ends: ":14200" or ".evil" is another host.
    const std::string_view rest = uri.substr(dev_origin.size());
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return true;
  }
  // The scheme is compared lower-cased, but its length is the same in `uri`, so the cut lands on
  // the colon. Requiring "://" leaves out forms without an authority.
  return uri_scheme(uri) == context::kAssetScheme &&
         uri.substr(context::kAssetScheme.size()).starts_with("://");
}

Navigation decide_navigation(std::string_view uri, std::string_view dev_origin) {
  if (is_our_page(uri, dev_origin)) return Navigation::Allow;
  const std::string scheme = uri_scheme(uri);
  // Even these schemes go out only when `opener_url_allowed` agrees.
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")
    return context::opener_url_allowed(uri) ? Navigation::OpenExternally : Navigation::Refuse;
  return Navigation::Refuse;
}

namespace {

// Starts `argv` without a shell, its output discarded (our stdout carries the port for scripts);
// the child, or the errno of why it could not start.
std::expected<pid_t, int> spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until the spawn
  // returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The error comes back as the return value, and `pid` has a meaning only when that is 0.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would be left unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reaped off the caller's thread so no zombie is left behind.
void reap(pid_t pid) {
  std::thread([pid] { wait_for(pid); }).detach();
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

// No error means that "xdg-open" was started; its exit status is not looked at.
std::optional<std::string> XdgOpener::open_url(const std::string& url) {
  auto pid = spawn({"xdg-open", url});
  if (!pid) return fmt::format("Failed to open {}: {}", url, std::strerror(pid.error()));
  reap(*pid);
  return std::nullopt;
}

std::optional<std::string> XdgOpener::reveal(const std::filesystem::path& path) {
  const std::string folder = path.parent_path().string();
  // Captures the folder by copy because the thread below can run it after `reveal` has returned.
  const auto open_folder = [folder]() -> std::optional<std::string> {
    auto pid = spawn({"xdg-open", folder});
    if (!pid) return fmt::format("Failed to open {}: {}", folder, std::strerror(pid.error()));
    reap(*pid);
    return std::nullopt;
  };
  // Commas separate the items of a dbus-send array; the URI escapes them.
  auto pid = spawn({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                    "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                    "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(path), "string:"});
  if (!pid) return open_folder();
  // No file manager answers on the bus: open the folder instead.
  std::thread([pid = *pid, open_folder] {
    // The wait can last until the reply timeout, so it is kept off the caller's thread. By then
    // `reveal` has returned, and a failed fallback can only be logged.
    const int status = wait_for(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (auto error = open_folder()) spdlog::warn("{}", *error);
    }
  }).detach();
  return std::nullopt;
}

}  // namespace corvane::shell
