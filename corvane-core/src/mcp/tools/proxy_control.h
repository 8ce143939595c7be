#pragma once
// corvane_proxy_start, _stop and _status: the proxy lifecycle the user interface drives, for agents.
// Start and stop wait on the engine's proxy start/stop lock inside the engine's own operations.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tools/wire.h"

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::proxy_control {

inline constexpr std::string_view kStartDescription = "Start the Corvane HTTP/HTTPS proxy server";
inline constexpr std::string_view kStopDescription = "Stop the Corvane HTTP/HTTPS proxy server";
inline constexpr std::string_view kStatusDescription = "Get the current status of the Corvane proxy server";

struct ProxyStartInput {
  uint16_t port = 4545;
  bool configure_system_proxy = true;

  static constexpr std::string_view kName = "ProxyStartInput";
  static constexpr std::string_view kDoc[] = {"Input for starting the proxy."};
  static constexpr std::string_view kPortDoc[] = {
      "Port to listen on (defaults to 4545). Use 0 to let the OS choose an available port."};
  static constexpr std::string_view kSystemProxyDoc[] = {
      "Whether to configure the system proxy (defaults to true)."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"port", Write::Always, Read::Default, kPortDoc}, self.port);
    visit(Field{"configureSystemProxy", Write::Always, Read::Default, kSystemProxyDoc},
          self.configure_system_proxy);
  }
  friend bool operator==(const ProxyStartInput&, const ProxyStartInput&) = default;
};

struct ProxyStartOutput {
  bool success = false;
  std::optional<uint16_t> port;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ProxyStartOutput";
  static constexpr std::string_view kDoc[] = {"Output from starting the proxy."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the proxy was started successfully."};
  static constexpr std::string_view kPortDoc[] = {"The port the proxy is listening on."};
  static constexpr std::string_view kErrorDoc[] = {"Error message if the operation failed."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"port", Write::WhenPresent, Read::Optional, kPortDoc}, self.port);
    visit(Field{"error", Write::WhenPresent, Read::Optional, kErrorDoc}, self.error);
  }
  friend bool operator==(const ProxyStartOutput&, const ProxyStartOutput&) = default;
};

struct ProxyStopInput {
  static constexpr std::string_view kName = "ProxyStopInput";
  static constexpr std::string_view kDoc[] = {"Empty input for stopping the proxy."};
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  friend bool operator==(const ProxyStopInput&, const ProxyStopInput&) = default;
};

struct ProxyStopOutput {
  bool success = false;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ProxyStopOutput";
  static constexpr std::string_view kDoc[] = {"Output from stopping the proxy."};
  static constexpr std::string_view kSuccessDoc[] = {"Whether the proxy was stopped successfully."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"error", Write::WhenPresent, Read::Optional, ProxyStartOutput::kErrorDoc}, self.error);
  }
  friend bool operator==(const ProxyStopOutput&, const ProxyStopOutput&) = default;
};

struct ProxyStatusInput {
  static constexpr std::string_view kName = "ProxyStatusInput";
  static constexpr std::string_view kDoc[] = {"Empty input for getting proxy status."};
  template <class Self, class V>
  static void json_fields(Self&, V&&) {}
  friend bool operator==(const ProxyStatusInput&, const ProxyStatusInput&) = default;
};

struct ProxyStatusOutput {
  bool is_running = false;
  uint16_t port = 0;
  bool allow_lan = false;

  static constexpr std::string_view kName = "ProxyStatusOutput";
  static constexpr std::string_view kDoc[] = {"Output from getting proxy status."};
  static constexpr std::string_view kRunningDoc[] = {"Whether the proxy is currently running."};
  static constexpr std::string_view kPortDoc[] = {"The port the proxy is listening on (if running)."};
  static constexpr std::string_view kLanDoc[] = {"Whether LAN access is allowed."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"isRunning", Write::Always, Read::Required, kRunningDoc}, self.is_running);
    visit(Field{"port", Write::Always, Read::Required, kPortDoc}, self.port);
    visit(Field{"allowLan", Write::Always, Read::Required, kLanDoc}, self.allow_lan);
  }
  friend bool operator==(const ProxyStatusOutput&, const ProxyStatusOutput&) = default;
};

boost::asio::awaitable<ProxyStartOutput> start(std::shared_ptr<state::AppState> state, ProxyStartInput input);
// Stopping never fails: a proxy that is not running is stopped already, and the clean-up still runs.
boost::asio::awaitable<ProxyStopOutput> stop(std::shared_ptr<state::AppState> state);
ProxyStatusOutput status(const state::AppState& state);

}  // namespace corvane::mcp::tools::proxy_control
