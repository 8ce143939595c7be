// The MCP endpoint on disk.

#include "mcp/socket.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unicode.h"
#include "network/close_on_exec.h"
#include "storage/persistence/private_paths.h"

namespace corvane::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Protocol = asio::local::stream_protocol;

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::unexpected<SocketError> os_failure(std::error_code code) {
  return std::unexpected(SocketError{code, code.message()});
}

}  // namespace

bool serving_at(const fs::path& path) {
  sockaddr_un address{};
  if (path.native().size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  // Without blocking: a server whose backlog is full answers "try again", and it is alive all the same.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int error = errno;
  ::close(fd);
  return connected == 0 || error == EAGAIN || error == EINPROGRESS;
}

std::optional<SocketIdentity> current_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SocketIdentity{static_cast<int64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void SocketCleanup::remove() const {
  if (!identity) return;
  const auto now = current_identity(path);
  // Gone already, or another process has published its own socket here since.
  if (!now || *now != *identity) return;
  if (::unlink(path.c_str()) != 0)
    spdlog::debug("Could not remove the MCP stdio socket: {}", last_error().message());
}

BoundSocket::BoundSocket(Protocol::acceptor listener, SocketCleanup cleanup)
    : listener_(std::make_unique<Protocol::acceptor>(std::move(listener))), cleanup_(std::move(cleanup)) {}
BoundSocket::BoundSocket(BoundSocket&&) noexcept = default;
BoundSocket& BoundSocket::operator=(BoundSocket&&) noexcept = default;
BoundSocket::~BoundSocket() {
  close();
}

void BoundSocket::close() {
  if (!listener_) return;
  boost::system::error_code ignored;
  listener_->close(ignored);
}

asio::awaitable<std::expected<LocalStream, std::error_code>> BoundSocket::accept() {
  auto [ec, stream] = co_await network::async_accept_close_on_exec(*listener_, listener_->get_executor());
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return std::move(stream);
}

std::expected<void, SocketError> publish(const fs::path& temporary_path, const fs::path& final_path) {
  if (::chmod(temporary_path.c_str(), 0600) != 0) return os_failure(last_error());
  if (::rename(temporary_path.c_str(), final_path.c_str()) != 0) return os_failure(last_error());
  return {};
}

std::expected<BoundSocket, SocketError> bind(const fs::path& path, const asio::any_io_executor& executor) {
  const fs::path parent = path.parent_path();
  if (parent.empty())
    return std::unexpected(
        SocketError{std::make_error_code(std::errc::invalid_argument), "socket path has no parent"});
  const fs::path temporary = parent / fmt::format(".{}", ::getpid());
  // Checked before anything is made on disk.
  if (path.native().size() >= kSocketAddressBytes || temporary.native().size() >= kSocketAddressBytes)
    return std::unexpected(SocketError{
        std::make_error_code(std::errc::invalid_argument),
        fmt::format(
            "the data directory is too deep for a Unix domain socket address, which holds {} bytes at "
            "most: {}",
            kSocketAddressBytes, path.string())});

  if (const auto made = storage::persistence::create_private_folders(parent)) return os_failure(made);
  if (::chmod(parent.c_str(), 0700) != 0) return os_failure(last_error());
  // A leftover of an earlier process that had the same id.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return os_failure(last_error());

  Protocol::acceptor listener(executor);
  boost::system::error_code ec;
  ec = network::open_close_on_exec(listener, Protocol());
  if (!ec) listener.bind(Protocol::endpoint(temporary.native()), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (listener.is_open()) ::unlink(temporary.c_str());
    return os_failure(ec);
  }
  // Renaming over a socket a server still answers on would take its clients: that copy keeps the
  // endpoint. One nobody answers on is a crashed run's leftover and is replaced.
  if (serving_at(path)) {
    ::unlink(temporary.c_str());
    listener.close(ec);
    return std::unexpected(SocketError{std::make_error_code(std::errc::address_in_use),
                                       fmt::format("a server already answers on {}", path.string())});
  }
  if (auto published = publish(temporary, path); !published) {
    ::unlink(temporary.c_str());
    listener.close(ec);
    return std::unexpected(published.error());
  }
  return BoundSocket(std::move(listener), SocketCleanup{current_identity(path), path});
}

std::optional<fs::path> default_socket_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home) / "Library/Application Support" / "com.halvik.corvane" / "mcp" / "default.sock";
}

std::optional<fs::path> helper_next_to(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  fs::path helper = executable->parent_path() / "corvane-mcp";
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec)) return std::nullopt;
  return helper;
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> installed_helper_path() {
  return helper_next_to(current_executable());
}

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part.native());
  return parts;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

}  // namespace corvane::mcp

namespace corvane::state {

std::optional<McpStdioEndpoint> McpStdioEndpoint::resolve(
    const std::string& socket_path, const std::optional<std::filesystem::path>& helper,
    const std::optional<std::filesystem::path>& default_path) {
  if (!helper) return std::nullopt;
  const std::string& command = helper->native();
  if (!base::is_valid_utf8(command)) return std::nullopt;
  McpStdioEndpoint config{command, {}};
  if (!default_path || !mcp::same_components(*default_path, std::filesystem::path(socket_path)))
    config.args = {"--socket", socket_path};
  return config;
}

std::optional<McpStdioEndpoint> McpStdioEndpoint::resolve(const std::string& socket_path) {
  return resolve(socket_path, mcp::installed_helper_path(), mcp::default_socket_path());
}

}  // namespace corvane::state
