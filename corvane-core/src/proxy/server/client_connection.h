#pragma once
// The client connection task: prepares an admitted connection (no-delay, the PROXY v1 prelude when
// required, local or remote client, who the client is), builds its request handler and serves
// HTTP/1.1 with upgrades on it until the client or the proxy ends it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "proxy/clients/client_info.h"
#include "proxy/server/handler.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/server.h"

namespace corvane::state {
class AppState;
}

namespace corvane::proxy {

// Finds the local application that owns the client end of a connection. Blocking: it runs on the
// blocking pool, once per connection. `accepted_socket` is the inode of the proxy's own end (0 when
// unknown), which is never the answer.
using ClientIdentifier = std::function<std::optional<client_info::ClientInfo>(
    const boost::asio::ip::tcp::endpoint& client, const boost::asio::ip::tcp::endpoint& local,
    uint64_t accepted_socket)>;

class ProxyConnectionHandler final : public ConnectionHandler {
 public:
  static constexpr const char* kPreludeTimedOut = "timed out reading PROXY v1 prelude";

  // `interception` and `identify` may be empty: intercepted hosts then get raw tunnels, and local
  // clients stay anonymous.
  explicit ProxyConnectionHandler(std::shared_ptr<state::AppState> state,
                                  std::shared_ptr<Interception> interception = nullptr,
                                  ClientIdentifier identify = {});
  // Over services already put together (a test's script runner, say).
  explicit ProxyConnectionHandler(std::shared_ptr<const ProxyServices> services,
                                  std::shared_ptr<Interception> interception = nullptr,
                                  ClientIdentifier identify = {});

  // Opens the run's interception (its certificate authority) when the run starts, on the blocking
  // pool, in place of one given at construction; its error ends the run.
  using InterceptionOpener = std::function<std::expected<std::shared_ptr<Interception>, error::ProxyError>()>;
  void open_interception_at_run_start(InterceptionOpener open) { open_interception_ = std::move(open); }

  boost::asio::awaitable<std::expected<void, error::ProxyError>> start_run() override;
  boost::asio::awaitable<void> serve(AcceptedConnection connection) override;

 private:
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<const ProxyServices> services_;
  // Written by start_run, before the run accepts its first connection.
  std::shared_ptr<Interception> interception_;
  InterceptionOpener open_interception_;
  ClientIdentifier identify_;
};

}  // namespace corvane::proxy
