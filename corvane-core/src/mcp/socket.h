#pragma once
// The MCP endpoint on disk: a per-user Unix domain stream socket in an "mcp" folder of mode 700,
// bound under a temporary name (a dot and the process id), given mode 600 and only then renamed
// into place, so no client ever finds a half-made or world-reachable socket at the published path.
// A socket at the path that a server still answers on is left alone and binding fails with the kind
// address in use; one nobody answers on (a crashed run's) is replaced. Removing it at stop touches
// the path only while it still names the file this process published.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "state/mcp/mcp.h"

namespace corvane::mcp {

// A socket address on the platforms served holds 104 bytes; both paths must stay below it.
inline constexpr std::size_t kSocketAddressBytes = 104;

// An I/O failure of the endpoint: the kind (invalid_argument for our own checks, else the
// operating system's) and the text to log.
struct SocketError {
  std::error_code code;
  std::string message;
};

// Which file a path named at one moment.
struct SocketIdentity {
  int64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};

// The identity of the file at `path`, following links; nothing when its status cannot be read.
std::optional<SocketIdentity> current_identity(const std::filesystem::path& path);

// What removing the published socket needs. Removal is explicit; dropping this removes nothing.
struct SocketCleanup {
  std::optional<SocketIdentity> identity;  // absent when it could not be read after publishing
  std::filesystem::path path;

  // Removes the file only while the path still names the file recorded; never fails.
  void remove() const;
};

using LocalStream = boost::asio::local::stream_protocol::socket;

// The published, listening socket. Dropping it closes the listener and leaves the file alone.
class BoundSocket {
 public:
  BoundSocket(boost::asio::local::stream_protocol::acceptor listener, SocketCleanup cleanup);
  BoundSocket(BoundSocket&&) noexcept;
  BoundSocket& operator=(BoundSocket&&) noexcept;
  ~BoundSocket();

  boost::asio::awaitable<std::expected<LocalStream, std::error_code>> accept();
  void close();
  const SocketCleanup& cleanup() const { return cleanup_; }

 private:
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> listener_;
  SocketCleanup cleanup_;
};

// Whether a server accepts connections on the socket at `path`: a connection, or a full backlog.
// Never blocks; nothing there, a refused connection or any other failure count as no server.
bool serving_at(const std::filesystem::path& path);

// Sets the temporary file's mode to 600, then renames it over `final_path`.
std::expected<void, SocketError> publish(const std::filesystem::path& temporary_path,
                                         const std::filesystem::path& final_path);

// Creates the folder, binds under the temporary name, listens and publishes at `path` unless a server
// answers there (address in use). Synchronous file-system calls; the listener is registered with
// `executor`.
std::expected<BoundSocket, SocketError> bind(const std::filesystem::path& path,
                                             const boost::asio::any_io_executor& executor);

// The path the bridge program assumes when it is given none: $HOME/Library/Application Support/
// com.halvik.corvane/mcp/default.sock; nothing when HOME is unset or empty. Reads the environment
// on every call.
std::optional<std::filesystem::path> default_socket_path();

// The bridge program next to `executable`, when that names an existing regular file (links followed).
std::optional<std::filesystem::path> helper_next_to(const std::optional<std::filesystem::path>& executable);
// The running program's own path as the operating system reports it.
std::optional<std::filesystem::path> current_executable();
// helper_next_to(current_executable()).
std::optional<std::filesystem::path> installed_helper_path();

// The path's non-empty components: repeated and trailing separators make no difference.
std::vector<std::string> path_components(const std::filesystem::path& path);
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace corvane::mcp
