#pragma once
// The MCP settings the engine keeps: the two persisted switches (run the MCP server; hide
// sensitive data in MCP answers), the start of the MCP server with its check-then-act claimed so
// two concurrent starts cannot both start it, and the announcement of a client that completed
// initialization. The server itself (socket transport, connection list, endpoint information) is
// reached through the small McpServerControl interface.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked_value.h"
#include "models/json_form.h"
#include "models/mcp_types.h"
#include "state/settings/settings.h"

namespace corvane::state {

class Events;

// Why the stdio endpoint an agent runs to reach the server is not available.
enum class McpStdioUnavailable : uint8_t {
  UnsupportedPlatform,
  AlreadyServed,
  HelperMissing,
  EndpointFailed
};

// The sentence a failed start reports for the reason.
std::string_view stdio_unavailable_sentence(McpStdioUnavailable reason);

}  // namespace corvane::state

template <>
struct corvane::models::json_form::EnumForm<corvane::state::McpStdioUnavailable> {
  static constexpr std::string_view kName = "McpStdioUnavailable";
  static constexpr std::array<std::string_view, 4> kSpellings = {"unsupportedPlatform", "alreadyServed",
                                                                 "helperMissing", "endpointFailed"};
};

namespace corvane::state {

struct McpError {
  enum class Kind : uint8_t {
    AlreadyRunning,  // "MCP server is already running"
    NotRunning,      // "MCP server is not running"
    StartFailed,     // "Failed to start MCP server: {sentence}"
  };
  Kind kind = Kind::AlreadyRunning;
  std::string sentence;  // StartFailed only

  std::string text() const;
  friend bool operator==(const McpError&, const McpError&) = default;
};

// The command and arguments an agent runs to reach the server's socket through the bridge program.
struct McpStdioEndpoint {
  std::string command;
  std::vector<std::string> args;

  // The endpoint for `socket_path` through the bridge program at `helper`: no arguments when the
  // socket is at the default path, else "--socket" and the path. Nothing without a bridge program
  // or when its path is not UTF-8. (Defined with the socket code in mcp/socket.cpp.)
  static std::optional<McpStdioEndpoint> resolve(const std::string& socket_path,
                                                 const std::optional<std::filesystem::path>& helper,
                                                 const std::optional<std::filesystem::path>& default_path);
  // The same with the installed bridge program and the default path of this environment.
  static std::optional<McpStdioEndpoint> resolve(const std::string& socket_path);

  static constexpr std::string_view kName = "McpStdioEndpoint";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"command"}, self.command);
    visit(models::json_form::Field{"args"}, self.args);
  }
  friend bool operator==(const McpStdioEndpoint&, const McpStdioEndpoint&) = default;
};

// What starting the socket transport answered: failed with a reason, or started, with the stdio
// client configuration or with the reason it is unavailable.
struct StdioTransportAnswer {
  bool started = false;
  std::optional<McpStdioEndpoint> config;          // when started and available
  std::optional<McpStdioUnavailable> unavailable;  // why it failed, or why started without config
};

// One MCP client family the server has seen; the payload of "mcp:client-connected".
struct McpClientConnection {
  mcp::McpClientTarget client = mcp::McpClientTarget::Other;
  std::optional<std::string> version;  // sanitized (mcp::types::sanitize_client_version); never for Other
  std::string last_connected_at;       // mcp::mcp_time_text of the completed initialization

  static constexpr std::string_view kName = "McpClientConnection";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"client"}, self.client);
    visit(Field{"version", Write::WhenPresent, Read::Optional}, self.version);
    visit(Field{"lastConnectedAt"}, self.last_connected_at);
  }
  friend bool operator==(const McpClientConnection&, const McpClientConnection&) = default;
};
std::expected<void, std::string> write_json(std::string& out, const McpClientConnection& connection);

}  // namespace corvane::state

namespace corvane::mcp {

// What the MCP server reports of itself: whether it runs, its configuration's revision, how an agent
// reaches it (or why it cannot) and the clients that completed initialization.
struct McpEndpointInfo {
  bool running = false;
  uint64_t configuration_revision = 0;
  std::optional<state::McpStdioEndpoint> stdio;
  std::optional<state::McpStdioUnavailable> stdio_unavailable;
  std::vector<state::McpClientConnection> connections;

  static constexpr std::string_view kName = "McpEndpointInfo";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using models::json_form::Field;
    using models::json_form::Read;
    using models::json_form::Write;
    visit(Field{"running"}, self.running);
    visit(Field{"configurationRevision"}, self.configuration_revision);
    visit(Field{"stdio", Write::WhenPresent, Read::Default}, self.stdio);
    visit(Field{"stdioUnavailable", Write::WhenPresent, Read::Default}, self.stdio_unavailable);
    visit(Field{"connections"}, self.connections);
  }
  friend bool operator==(const McpEndpointInfo&, const McpEndpointInfo&) = default;
};

}  // namespace corvane::mcp

namespace corvane::state {

// The MCP server as the state sees it. What the server does (its socket, its sessions, the tools
// they serve) is the MCP module's, made by boot when the state is built (make_mcp_server); the
// state keeps it for its life and knows only this. Each call takes the server's own lock.
class McpServerControl {
 public:
  virtual ~McpServerControl() = default;
  // The whole start: AlreadyRunning while running or while another start is under way; StartFailed
  // with the reason's sentence when the endpoint cannot be opened. Touches the file system.
  virtual std::expected<void, McpError> start(const std::filesystem::path& data_dir) = 0;
  virtual std::expected<void, McpError> stop() = 0;
  // After a stop: waits a bounded time for the sessions and the accept task to end.
  virtual bool wait_for_tasks() const = 0;
  virtual mcp::McpEndpointInfo endpoint_info() const = 0;
  // Records a client that completed initialization from what it reported, stamped now, replacing
  // any earlier record of the same client family, whether or not the server runs.
  virtual McpClientConnection record_client_connection(std::string_view name, std::string_view version) = 0;

  // What a start does to the server's own state.
  virtual bool is_running() const = 0;
  virtual void set_stdio_config(std::optional<McpStdioEndpoint> config) = 0;
  virtual void set_stdio_unavailable(std::optional<McpStdioUnavailable> reason) = 0;
  // Advances the configuration revision when the configuration differs from the last one noted.
  virtual void note_configuration(const std::optional<McpStdioEndpoint>& config) = 0;
  virtual void clear_connections() = 0;
  virtual void set_running() = 0;
};

class AppState;

// Made by boot (boot/mcp_server.cpp) when the state is built, stopped: its sessions serve the tools
// over `state`, which it holds only weakly. `resolve` finds the bridge configuration for the
// socket path; the installed bridge when empty.
std::unique_ptr<McpServerControl> make_mcp_server(
    const std::shared_ptr<AppState>& state,
    std::function<std::optional<McpStdioEndpoint>(const std::string&)> resolve);

// The answer of the privacy read and of `set_mcp_hide_sensitive_data`.
struct McpPrivacySettings {
  bool hide_sensitive_data = true;

  static constexpr std::string_view kName = "McpPrivacySettings";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"hideSensitiveData"}, self.hide_sensitive_data);
  }
  friend bool operator==(const McpPrivacySettings&, const McpPrivacySettings&) = default;
};

class McpSettings {
 public:
  // Every change is saved through `saver` ("mcp_settings.json").
  explicit McpSettings(const SettingsSaver& saver) : saver_(saver) {}

  bool mcp_enabled() const { return enabled_.get(); }
  bool mcp_hide_sensitive_data() const { return hide_sensitive_data_.get(); }
  // Both switches, read in the lock order server switch, then hide-sensitive-data.
  McpSettingsConfig settings() const;
  // The start-up load: takes the file's values without saving them again.
  void load(const McpSettingsConfig& config);

  // Store the switch, release its lock, then save both switches in the background.
  void set_mcp_server_enabled(bool enabled);
  void set_mcp_hide_sensitive_data(bool hide);
  McpPrivacySettings get_mcp_privacy_settings() const { return {mcp_hide_sensitive_data()}; }
  void save_mcp_settings_to_file() const;

 private:
  const SettingsSaver& saver_;
  base::LockedValue<bool> enabled_{false};
  base::LockedValue<bool> hide_sensitive_data_{true};
};

// Serialises the starts of one MCP server. The claim covers the running check, the transport start
// and setting the running flag, so of two starts racing each other exactly one opens the transport
// and the other fails with AlreadyRunning:
//
//   auto claim = starter.claim(server);
//   if (!claim) co_return std::unexpected(claim.error());
//   auto answer = co_await server.start_stdio_transport(state, data_dir);
//   co_return claim->complete(server, answer);
class McpStarter {
 public:
  class Claim {
   public:
    Claim(Claim&& other) noexcept : starter_(std::exchange(other.starter_, nullptr)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    // Applies the transport's answer to the server and releases the claim.
    std::expected<void, McpError> complete(McpServerControl& server, const StdioTransportAnswer& answer);

   private:
    friend class McpStarter;
    explicit Claim(McpStarter& starter) : starter_(&starter) {}
    McpStarter* starter_;
  };

  // AlreadyRunning when the server runs or another start holds the claim.
  std::expected<Claim, McpError> claim(const McpServerControl& server);

 private:
  std::atomic<bool> starting_{false};
};

// Logs "MCP client completed initialization" with the client and announces it.
void announce_mcp_client_connection(const Events& events, const McpClientConnection& connection);

}  // namespace corvane::state
