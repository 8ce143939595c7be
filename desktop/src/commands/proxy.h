#pragma once
// The bodies of the proxy commands: running the proxy, pointing the system proxy at it by hand,
// a terminal whose traffic goes through it, the listening port and LAN switch, and the TLS
// pass-through list. The run itself, the system-proxy record and the checks belong to the
// application state; these choose the call and the worker and turn failures into ProxyError values.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/proxy_error.h"
#include "models/events.h"
#include "platform/terminal_launcher.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::proxy {

using State = std::shared_ptr<state::AppState>;
template <class T>
using ProxyAnswer = boost::asio::awaitable<std::expected<T, error::ProxyError>>;

// "configureSystemProxy" is true when absent. Answers the status after the start.
ProxyAnswer<models::ProxyStatus> start_proxy(State state, uint16_t port,
                                             std::optional<bool> configure_system_proxy);
// Drains for up to three seconds; a stop of a stopped proxy still does the clean-up.
boost::asio::awaitable<models::ProxyStatus> stop_proxy(State state);
ProxyAnswer<void> configure_system_proxy(State state, std::string host, uint16_t port);
ProxyAnswer<void> reset_system_proxy(State state);

// The user's terminal with http_proxy and https_proxy naming the proxy on 127.0.0.1:port; its shell
// prints a notice line saying so. A terminal that refuses is answered with its own words.
platform::TerminalCommand terminal_proxy_command(uint16_t port);
ProxyAnswer<void> open_proxy_terminal(uint16_t port, platform::TerminalLauncher& launcher);

// Refused while the proxy runs or a start or stop is under way; never waits.
std::expected<void, error::ProxyError> set_proxy_port(const State& state, uint16_t port);
bool get_allow_lan(const State& state);
void set_allow_lan(const State& state, bool allow);
std::vector<std::string> get_tls_passthrough_hosts(const State& state);
// The list as stored.
std::expected<std::vector<std::string>, error::ProxyError> set_tls_passthrough_hosts(
    const State& state, const std::vector<std::string>& hosts);

}  // namespace corvane::commands::proxy
