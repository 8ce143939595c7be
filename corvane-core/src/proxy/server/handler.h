#pragma once
// The request service of one client connection on the proxy port: it answers the proxy's own
// health probe, notes the client once, sends every CONNECT to TLS interception or a recorded raw
// tunnel, and runs every other request as a plain HTTP exchange through the pipeline steps.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/sources.h"
#include "proxy/clients/client_info.h"
#include "proxy/request.h"
#include "proxy/server/cancellation.h"
#include "proxy/tunnels/tunnel.h"
#include "rules/client_target.h"

namespace corvane::base {
class LogSpan;
}

namespace corvane::state {
class AppState;
}

namespace corvane::proxy {

struct ProxyServices;

inline constexpr std::string_view kHealthPathPrefix = "/__corvane_health/";
inline constexpr std::string_view kHealthHeader = "x-corvane-health";
inline constexpr const char* kTunnelNote = "Tunneled without SSL interception";

// What TLS interception is built from for one intercepted tunnel.
struct InterceptionServices {
  std::shared_ptr<state::AppState> state;
  boost::asio::ip::tcp::endpoint client_addr;
  std::shared_ptr<const client_info::ClientInfo> client_info;
  CancellationToken cancel_token;
};

// The run's TLS interception (its certificate authority): one handler per intercepted tunnel.
class Interception {
 public:
  virtual ~Interception() = default;
  virtual std::unique_ptr<InterceptionHandler> make_handler(InterceptionServices services) = 0;
};

// The health probe: a loopback client (127/8 or ::1 exactly) GETs the prefix followed by exactly
// the token, in origin form.
bool is_health_probe(const boost::asio::ip::address& client_ip, std::string_view method,
                     std::string_view target, std::string_view token);

// Copies share everything, including whether the client was already noted.
class ProxyHandler {
 public:
  // `local_addr`: the proxy's end of the connection; a request addressed there would loop.
  // `interception` may be null: intercepted hosts then get a raw tunnel.
  static ProxyHandler create(std::shared_ptr<const ProxyServices> services,
                             std::shared_ptr<Interception> interception,
                             boost::asio::ip::tcp::endpoint client_addr,
                             std::shared_ptr<const client_info::ClientInfo> client_info,
                             CancellationToken cancel_token, boost::asio::ip::tcp::endpoint local_addr);

  boost::asio::awaitable<ServiceResult> handle(ProxyRequest request) const;
  boost::asio::awaitable<ServiceResult> handle_connect(ProxyRequest request) const;
  // `span`: the request's, for the debug lines of the exchange (may be null).
  boost::asio::awaitable<ServiceResult> handle_http(ProxyRequest request,
                                                    const base::LogSpan* span = nullptr) const;

  // The requesting client as block rules that target a client see it.
  rules::ClientContext client_context() const;
  std::optional<models::SimulatorDevice> client_simulator() const;
  void observe_client_once() const;
  void emit_refused_connect(const HeaderList& headers, std::string_view host, std::uint16_t port) const;

  struct Shared;

 private:
  explicit ProxyHandler(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace corvane::proxy
