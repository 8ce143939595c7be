// A descriptor closed when its owner goes.

#include "connect.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "contract.h"
#include "diag.h"

namespace corvane_mcp {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace platform {

std::expected<UniqueFd, OsError> connect(std::string_view path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::unexpected(OsError{errno, os_error_text(errno)});

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        OsError{EINVAL, "the path holds a zero byte, which a socket address cannot carry"});
  }
  // The address keeps a terminating zero byte after the path.
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(OsError{
        EINVAL, fmt::format("the path is {} bytes long, and a Unix domain socket address holds at most {}",
                            path.size(), sizeof address.sun_path - 1)});
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(OsError{errno, os_error_text(errno)});
  return socket;
}

}  // namespace platform

std::expected<UniqueFd, std::string> connect_waiting(std::string_view path) {
  const auto deadline = std::chrono::steady_clock::now() + contract::kConnectDeadline;
  bool waited = false;
  for (;;) {
    auto attempt = platform::connect(path);
    if (attempt) return std::move(*attempt);
    const int code = attempt.error().code;
    if (code != ENOENT && code != ECONNREFUSED) {
      return std::unexpected(
          fmt::format("could not connect to Corvane at {}: {}", display(path), attempt.error().text));
    }
    // Checked only after a failed attempt, so the last one may start up to an interval past it.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(fmt::format(
          "Corvane is not running, or its MCP server is stopped — nothing is listening on {} after {} "
          "seconds. Open Corvane and start the MCP server from Settings, or start `corvane-cli headless "
          "--mcp`, then reconnect this client.",
          display(path), contract::kConnectDeadline.count()));
    }
    if (!waited) {
      diagnostic("waiting for Corvane to start its MCP server...");
      waited = true;
    }
    std::this_thread::sleep_for(contract::kRetryInterval);
  }
}

}  // namespace corvane_mcp
