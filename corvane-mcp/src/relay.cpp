// Copies from one descriptor to the other until end of input.

#include "relay.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "contract.h"
#include "diag.h"

namespace corvane_mcp {

namespace {

OsError last_error() {
  return OsError{errno, os_error_text(errno)};
}

// Linux keeps 15 bytes of a thread's name; the rest of the constant is cut off there.
void name_this_thread() {
  constexpr std::size_t kMaxName = 15;
  const std::string name(contract::kInputThreadName.substr(0, kMaxName));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

// The input direction. Its failures end it as end of input does and are not reported: the
// app's answers still reach the agent until the socket ends.
void* input_relay(void* arg) {
  UniqueFd socket(static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
  name_this_thread();
  std::vector<char> buffer(contract::kChunkBytes);
  (void)pump(STDIN_FILENO, socket.get(), buffer);
  // The app's session sees end of input; the wait lets it answer what it already has, and the
  // receiving half's shutdown then wakes the output direction's read with end of stream.
  ::shutdown(socket.get(), SHUT_WR);
  std::this_thread::sleep_for(contract::kInputEndWait);
  ::shutdown(socket.get(), SHUT_RD);
  return nullptr;
}

}  // namespace

std::expected<void, OsError> pump(int from, int to, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return {};
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const ssize_t written = ::write(to, chunk.data(), chunk.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return std::unexpected(last_error());
      chunk.remove_prefix(static_cast<std::size_t>(written));
    }
  }
}

std::expected<void, std::string> relay(UniqueFd socket) {
  UniqueFd input_side(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (input_side.get() < 0) {
    return std::unexpected(fmt::format("could not split the connection: {}", os_error_text(errno)));
  }

  // Detached, never joined: when the output direction ends the process exits, and a thread still
  // blocked reading the agent's input ends with it.
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = ::pthread_create(&thread, &attributes, input_relay,
                                       reinterpret_cast<void*>(static_cast<std::intptr_t>(input_side.get())));
  ::pthread_attr_destroy(&attributes);
  if (started != 0) {
    return std::unexpected(fmt::format("could not start the input relay: {}", os_error_text(started)));
  }
  input_side.release();  // the thread owns it now

  // Written with write(2) on the descriptor itself: no stdio buffer holds a reply back from the agent.
  std::vector<char> buffer(contract::kChunkBytes);
  auto copied = pump(socket.get(), STDOUT_FILENO, buffer);
  if (!copied) return std::unexpected(fmt::format("connection to Corvane failed: {}", copied.error().text));
  return {};
}

}  // namespace corvane_mcp
