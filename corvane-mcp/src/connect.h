// Reaching the app's MCP socket.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvane_mcp {

// A descriptor closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A failure with its operating-system error number (EINVAL for an address that cannot be built)
// and its text.
struct OsError {
  int code = 0;
  std::string text;
};

namespace platform {

// One attempt: a close-on-exec Unix domain stream socket connected to the path's bytes.
std::expected<UniqueFd, OsError> connect(std::string_view path);

}  // namespace platform

// Attempts until one succeeds, waiting while nothing listens (no socket file, or nobody accepting)
// up to the connect deadline; the error is the diagnostic's message.
std::expected<UniqueFd, std::string> connect_waiting(std::string_view path);

}  // namespace corvane_mcp
