#pragma once
// The process's MCP server: the socket transport it starts and stops, the stdio client
// configuration on offer (or why there is none), how often that configuration changed, and the
// clients that completed initialization, reported together as McpEndpointInfo.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mcp/session.h"
#include "mcp/socket.h"
#include "mcp/stop_signal.h"
#include "state/mcp/mcp.h"

namespace corvane::mcp {

// Whether every task of one transport start has ended: the accept task and each session hold the
// start's services, and the last of them to let go marks it.
class RunEnded {
 public:
  void mark();
  bool ended() const;
  // False when `deadline` came first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
};

// The socket transport: bound and accepting while it holds a running record.
class StdioTransport {
 public:
  StdioTransport(boost::asio::any_io_executor executor, std::shared_ptr<const SessionServices> services);
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;
  ~StdioTransport();

  // Stops a running transport first, then binds "mcp/default.sock" in `data_dir` and starts the accept
  // task. Returns the socket path as text.
  std::expected<std::string, SocketError> start(const std::filesystem::path& data_dir);
  // Signals the accept task and every session, removes the socket file if it is still ours, and
  // returns without waiting for any of them. Never fails.
  void stop();
  // Waits, up to the limits' stop_wait, for the tasks of every stopped start to end; true when
  // they all have. Never waits on a thread of the runtime they need, nor on a runtime that was
  // stopped (their frames then go with it): false at once there.
  bool wait_for_tasks() const;
  bool running() const;
  // What the sessions of every start hold now, and their peaks.
  SessionLoad session_load() const { return services_->gauges->load(); }

 private:
  struct Running {
    SocketCleanup cleanup;
    StopSender shutdown;
  };

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const SessionServices> services_;
  mutable std::mutex mu_;
  std::optional<Running> running_;
  // One per start whose tasks may still run; pruned as they end.
  mutable std::vector<std::shared_ptr<const RunEnded>> runs_;
};

// The client records a server keeps, one per client family; shared with the sessions' hook, which
// may outlive the server by a moment.
class ClientRecords {
 public:
  // Replaces any earlier record of the same family; the list stays in the order of the families.
  state::McpClientConnection record(state::McpClientConnection record);
  std::vector<state::McpClientConnection> list() const;
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::vector<state::McpClientConnection> records_;
};

// A client record from what the client reported, stamped now: its family, and its version when it
// belongs to a known family and the version passes as plain text.
state::McpClientConnection client_record_of(const ClientInfo& client);

struct McpServerOptions {
  ToolHostFactory tools;
  // The record of a client that completed initialization.
  std::function<state::McpClientConnection(const ClientInfo&)> client_record = client_record_of;
  // Told of every record made ("mcp:client-connected"); may be empty.
  std::function<void(const state::McpClientConnection&)> announce;
  // In place of the two above: the owner records the client itself (AppState's server records
  // through AppState::record_mcp_client_connection, which calls record_client_connection).
  std::function<void(const ClientInfo&)> on_initialized;
  McpLimits limits;
  // The client configuration for a socket path; the installed bridge program by default.
  std::function<std::optional<state::McpStdioEndpoint>(const std::string& socket_path)> resolve =
      [](const std::string& socket_path) { return state::McpStdioEndpoint::resolve(socket_path); };
};

class McpServer final : public state::McpServerControl {
 public:
  McpServer(boost::asio::any_io_executor executor, McpServerOptions options);
  // Stops the server, ignoring "not running".
  ~McpServer() override;

  // Opens the endpoint and reports what a start makes of it (logged here by its outcome).
  state::StdioTransportAnswer start_stdio_transport(const std::filesystem::path& data_dir);
  // The whole start: AlreadyRunning while running or while another start is under way; StartFailed
  // with the reason's sentence when the endpoint cannot be opened.
  std::expected<void, state::McpError> start(const std::filesystem::path& data_dir) override;
  std::expected<void, state::McpError> stop() override;
  // After a stop: waits a bounded time for the sessions and the accept task to end (see
  // StdioTransport::wait_for_tasks). The engine's shutdown and the server's end call it.
  bool wait_for_tasks() const override { return transport_.wait_for_tasks(); }
  McpEndpointInfo endpoint_info() const override;
  SessionLoad session_load() const { return transport_.session_load(); }
  // Records a client that completed initialization from what it reported, stamped now, replacing
  // any earlier record of the same client family, whether or not the server runs.
  state::McpClientConnection record_client_connection(std::string_view name,
                                                      std::string_view version) override;
  // The same with a record made elsewhere.
  state::McpClientConnection store_client_connection(state::McpClientConnection record);

  // state::McpServerControl
  bool is_running() const override { return running_.load(std::memory_order_acquire); }
  void set_stdio_config(std::optional<state::McpStdioEndpoint> config) override;
  void set_stdio_unavailable(std::optional<state::McpStdioUnavailable> reason) override;
  void note_configuration(const std::optional<state::McpStdioEndpoint>& config) override;
  void clear_connections() override;
  void set_running() override { running_.store(true, std::memory_order_release); }

 private:
  std::shared_ptr<ClientRecords> clients_ = std::make_shared<ClientRecords>();
  std::function<std::optional<state::McpStdioEndpoint>(const std::string&)> resolve_;
  StdioTransport transport_;
  state::McpStarter starter_;
  std::atomic<bool> running_{false};
  mutable std::shared_mutex stdio_mu_;
  std::optional<state::McpStdioEndpoint> stdio_;
  mutable std::shared_mutex unavailable_mu_;
  std::optional<state::McpStdioUnavailable> stdio_unavailable_;
  std::atomic<uint64_t> configuration_revision_{0};
  std::mutex noted_mu_;
  std::optional<state::McpStdioEndpoint> noted_configuration_;
};

}  // namespace corvane::mcp
