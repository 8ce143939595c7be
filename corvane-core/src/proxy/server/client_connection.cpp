// The client connection task: preparing an admitted connection and serving it.

#include "proxy/server/client_connection.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "base/blocking_pool.h"
#include "base/limits.h"
#include "base/run_blocking.h"
#include "http/answers.h"
#include "network/config.h"
#include "network/proxy_protocol.h"
#include "platform/process_facts.h"
#include "proxy/http1/session.h"
#include "proxy/server/log.h"
#include "proxy/server/tasks.h"
#include "state/app_state.h"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using PreludeResult = std::expected<network::proxy_protocol::ProxyV1Header, std::string>;

asio::awaitable<PreludeResult> read_prelude(tcp::socket& socket) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(base::kClientLimits.proxy_prelude_timeout);
  auto raced = co_await (network::proxy_protocol::read_v1(socket) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::unexpected(std::string(ProxyConnectionHandler::kPreludeTimedOut));
  auto& header = std::get<0>(raced);
  if (!header) co_return std::unexpected(header.error().message);
  co_return std::move(*header);
}

// One request, on its own copy of the connection's handler.
asio::awaitable<ServiceResult> serve_request(ProxyHandler handler, ProxyRequest request) {
  auto result = co_await handler.handle(std::move(request));
  co_return result;
}

std::string display_text(const std::string& label, const std::string& ip) {
  if (label == ip) return fmt::format("({})", ip);
  return fmt::format("{} ({})", label, ip);
}

}  // namespace

ProxyConnectionHandler::ProxyConnectionHandler(std::shared_ptr<state::AppState> state,
                                               std::shared_ptr<Interception> interception,
                                               ClientIdentifier identify)
    : ProxyConnectionHandler(make_proxy_services(std::move(state), process_os_lookup()),
                             std::move(interception), std::move(identify)) {}

ProxyConnectionHandler::ProxyConnectionHandler(std::shared_ptr<const ProxyServices> services,
                                               std::shared_ptr<Interception> interception,
                                               ClientIdentifier identify)
    : state_(services->state),
      services_(std::move(services)),
      interception_(std::move(interception)),
      identify_(std::move(identify)) {}

asio::awaitable<std::expected<void, error::ProxyError>> ProxyConnectionHandler::start_run() {
  if (!open_interception_) co_return std::expected<void, error::ProxyError>{};
  auto opening = base::run_blocking(base::blocking_pool(), open_interception_);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  interception_ = std::move(*opened);
  co_return std::expected<void, error::ProxyError>{};
}

// g++ 12 pairs the inlined coroutine-frame delete of Asio's awaitables with the wrong allocator
// and warns falsely at the end of this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> ProxyConnectionHandler::serve(AcceptedConnection connection) {
  state::AppState& state = *state_;
  tcp::socket& socket = connection.socket;
  boost::system::error_code ec;

  // No-delay.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) server_logger()->debug("Failed to set TCP_NODELAY: {}", ec.message());

  // The PROXY prelude, when the settings require one.
  tcp::endpoint client_addr = connection.peer;
  if (state.network_config()->accept_proxy_protocol) {
    auto prelude = co_await read_prelude(socket);
    if (!prelude) {
      server_logger()->debug(
          "Rejecting connection from {}: PROXY v1 prelude required but missing/invalid: {}",
          LogEndpoint{connection.peer}, prelude.error());
      co_return;
    }
    if (const auto* tcp_header = std::get_if<network::proxy_protocol::TcpHeader>(&*prelude)) {
      server_logger()->debug("PROXY v1 header from {}: source={} dest={}", LogEndpoint{connection.peer},
                             LogEndpoint{tcp_header->source}, LogEndpoint{tcp_header->destination});
      client_addr = tcp_header->source;
    } else {
      server_logger()->debug("PROXY v1 UNKNOWN header from {}; using TCP peer address",
                             LogEndpoint{connection.peer});
    }
  }

  // Local address.
  const tcp::endpoint local_addr = socket.local_endpoint(ec);
  if (ec) {
    server_logger()->debug("Failed to read local addr: {}", ec.message());
    co_return;
  }

  // Local or remote.
  const std::string client_ip = canonical_peer_ip(client_addr).to_string();
  const bool remote = state.is_remote_ip(client_ip);
  server_logger()->debug("New connection from {} (remote: {})", LogEndpoint{client_addr},
                         remote ? "true" : "false");

  // Who the client is.
  std::shared_ptr<const client_info::ClientInfo> info;
  if (remote) {
    state.track_remote_device(client_ip);
    const std::string label = state.remote_device_name(client_ip).value_or(client_ip);
    auto made = std::make_shared<client_info::ClientInfo>();
    made->display_name = display_text(label, client_ip);
    info = std::move(made);
  } else if (identify_) {
    // Named before the co_await: g++ 12 destroys a temporary inside the expression twice.
    auto lookup = [identify = identify_, client_addr, local_addr,
                   accepted = platform::socket_inode(socket.native_handle())] {
      return identify(client_addr, local_addr, accepted);
    };
    auto looked_up = base::run_blocking(base::blocking_pool(), std::move(lookup));
    auto found = co_await std::move(looked_up);
    if (found) info = std::make_shared<const client_info::ClientInfo>(std::move(*found));
  }

  // Serve.
  const ProxyHandler handler = ProxyHandler::create(services_, interception_, client_addr, std::move(info),
                                                    connection.cancel, local_addr);
  // Named before the co_await that uses them: g++ 12 destroys such temporaries twice.
  http1::RequestService service = [handler](ProxyRequest request) {
    return serve_request(handler, std::move(request));
  };
  auto executor = co_await asio::this_coro::executor;
  http1::ConnectionOptions limits;
  limits.head_timeout = base::kClientLimits.head_timeout;
  limits.idle_timeout = base::kClientLimits.idle_timeout;
  limits.read_timeout = base::kBodyLimits.idle_read_timeout;
  auto session =
      http1::Session<tcp::socket>::create(executor, std::move(socket), std::move(service), std::move(limits));
  // While it waits for a request, the connection may be closed to make room for a newer one
  // from the same address.
  session->on_request_wait([&permit = connection.permit, weak = std::weak_ptr(session)] {
    return std::make_shared<PeerWaitTicket>(permit.waiting_for_request([weak] {
      if (auto session = weak.lock()) session->graceful_shutdown();
    }));
  });
  std::function<void()> stop = [session] { session->graceful_shutdown(); };
  auto result = co_await tasks::serve_until_stopped(session->run(), connection.cancel, std::move(stop));

  // How it ended.
  if (result) co_return;
  if (http::is_benign_connection_error(result.error())) {
    // The error's text is made only for a line that is written.
    if (server_logger()->should_log(spdlog::level::debug))
      server_logger()->debug("Connection closed from {}: {}", LogEndpoint{client_addr},
                             result.error().text());
    co_return;
  }
  server_logger()->error("Connection error from {}: {}", endpoint_text(client_addr), result.error().text());
}
#pragma GCC diagnostic pop

}  // namespace corvane::proxy
