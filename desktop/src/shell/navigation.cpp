#include "shell/navigation.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "context/app_context.h"
#include "context/permissions.h"

extern char** environ;

namespace corvane::shell {

std::string uri_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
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

bool is_our_page(std::string_view uri) {
  return uri_scheme(uri) == context::kAssetScheme &&
         uri.substr(context::kAssetScheme.size()).starts_with("://");
}

Navigation decide_navigation(std::string_view uri) {
  if (is_our_page(uri)) return Navigation::Allow;
  const std::string scheme = uri_scheme(uri);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")
    return context::opener_url_allowed(uri) ? Navigation::OpenExternally : Navigation::Refuse;
  return Navigation::Refuse;
}

std::optional<std::string> XdgOpener::open_url(const std::string& url) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0)
    return fmt::format("Failed to open {}: {}", url, std::strerror(rc));
  // Reaped off the caller's thread so no zombie is left behind.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace corvane::shell
