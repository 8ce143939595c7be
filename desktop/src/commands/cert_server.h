#pragma once
// The bodies of the certificate-sharing commands: starting and stopping the certificate server, the
// addresses a device opens (install page, PAC file) and the QR code of the install address. The
// server's run state (port, shutdown handle, claim) lives in the application state.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "cert_server/server.h"
#include "error/proxy_error.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::cert_server {

using State = std::shared_ptr<state::AppState>;
using corvane::cert_server::LocalIpLookup;

inline constexpr uint16_t kDefaultCertServerPort = 7676;

// A requested port as it is; else 7676, or any free port (0) while the proxy itself runs on 7676.
uint16_t preferred_cert_server_port(std::optional<uint16_t> requested, const state::AppState& state);
bool is_addr_in_use(const std::error_code& failure);

// Answers the port it listens on; a server already running answers its port and nothing starts.
// Without a requested port, a taken 7676 is given up once for any free port. `options` reach the
// server (tests fix its address).
boost::asio::awaitable<std::expected<uint16_t, error::ProxyError>> start_cert_server(
    State state, std::optional<uint16_t> port, corvane::cert_server::CertServerOptions options = {});
boost::asio::awaitable<void> stop_cert_server(State state);

// None while the server is stopped or this machine has no LAN address; `local_ip` is the lookup
// of network::local_ip when empty.
std::optional<std::string> get_cert_server_url(const state::AppState& state,
                                               const LocalIpLookup& local_ip = {});
// None also while LAN access is off.
std::optional<std::string> get_pac_url(const state::AppState& state, const LocalIpLookup& local_ip = {});
// The install address as an SVG QR code.
std::optional<std::string> generate_cert_qr_code(const state::AppState& state,
                                                 const LocalIpLookup& local_ip = {});

// The SVG of a QR code of `text` at error-correction level M in the smallest version, with four
// light modules of margin, at most 300 pixels square; none when the text does not fit a symbol.
std::optional<std::string> qr_code_svg(std::string_view text);

}  // namespace corvane::commands::cert_server
