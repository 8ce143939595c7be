#pragma once
// What the MCP tests share: a private temporary folder, a raw Unix-socket client that sees exactly
// the bytes the server writes, and a tool host whose "slow" tool waits until the test releases it
// and whose "big" tool answers with kBigAnswerBytes of text.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool_host.h"
#include "support/files.h"

namespace corvane::mcp::testing {

namespace fs = std::filesystem;

// A folder under /tmp, short enough for socket addresses; removed with its contents at the end.
class TempDir : public corvane::testing::ScratchDir {
 public:
  TempDir() : ScratchDir("/tmp", "cvm-") {}
};

class RawClient {
 public:
  explicit RawClient(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    timeval timeout{10, 0};  // only keeps a broken test from hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends until all is sent or the server has taken nothing for `patience`; the bytes sent.
  std::size_t send_until_blocked(std::string_view bytes, std::chrono::milliseconds patience) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0) break;
    }
    return sent;
  }

  // The next line without its line feed; nothing once the server closed (or the wait ran out).
  std::optional<std::string> line() {
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // True when the server closed without writing anything more.
  bool closed_unwritten() {
    while (fill()) {
    }
    return buffer_.empty() && ended_;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    ended_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string buffer_;
};

inline std::string initialize_request(std::string_view id, std::string_view revision,
                                      std::string_view client = "claude-code") {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(revision) +
         R"(","capabilities":{},"clientInfo":{"name":")" + std::string(client) + R"(","version":"1.2.0"}}})";
}

inline constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The opening exchange; true when the answer came.
inline bool handshake(RawClient& client, std::string_view revision = "2025-06-18") {
  if (!client.send(initialize_request("1", revision) + "\n")) return false;
  auto answer = client.line();
  if (!answer || answer->find(R"("id":1,"result":{"protocolVersion")") == std::string::npos) return false;
  return client.send(std::string(kInitialized) + "\n");
}

inline constexpr std::size_t kBigAnswerBytes = 16 * 1024;

class FakeToolHost final : public ToolHost {
 public:
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit FakeToolHost(boost::asio::any_io_executor executor) : gate_(executor, 1) {}

  std::string list_tools_result(const ListToolsContext& context) override {
    return R"({"tools":[{"name":"fast"},{"name":"slow"}],"revision":")" + context.session.protocol_version +
           "\"}";
  }
  bool has_tool(std::string_view name) const override {
    return name == "fast" || name == "slow" || name == "big";
  }
  boost::asio::awaitable<std::expected<std::string, RpcError>> call_tool(CallRequest request,
                                                                         CallContext context) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(request);
    }
    if (request.name == "slow") {
      boost::system::error_code ec;
      co_await gate_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    std::expected<std::string, RpcError> answer(std::unexpect, kInvalidParams, "tool not found");
    const std::string text = request.name == "big" ? std::string(kBigAnswerBytes, 'b') : request.name;
    if (has_tool(request.name))
      answer = R"({"content":[{"type":"text","text":")" + text + R"("}],"isError":false})";
    ++finished_;
    co_return answer;
  }

  void release_slow() { gate_.try_send(boost::system::error_code{}); }
  std::vector<CallRequest> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls whose body ran to its end, answered or not.
  int finished() const { return finished_.load(); }

 private:
  Gate gate_;
  mutable std::mutex mu_;
  std::vector<CallRequest> calls_;
  std::atomic<int> finished_{0};
};

}  // namespace corvane::mcp::testing
