// The last step of an exchange whose origin switched protocols.

#include "proxy/pipeline/upgrade_response.h"

#include <boost/asio/this_coro.hpp>

#include "base/ascii.h"
#include "base/log_url.h"
#include "http/answers.h"
#include "http/h2_ext_connect.h"
#include "http/wait.h"
#include "proxy/pipeline/breakpoint_guard.h"
#include "proxy/pipeline/log.h"
#include "proxy/pipeline/publish.h"
#include "proxy/pipeline/tunnel_slot.h"
#include "proxy/tunnels/upgrade_tunnel.h"
#include "proxy/tunnels/websocket_tunnel.h"

namespace corvane::proxy::pipeline {

namespace asio = boost::asio;

asio::awaitable<Response> finalize_upgrade_response(
    std::shared_ptr<state::AppState> state, std::string request_id, std::uint16_t status, HeaderList headers,
    std::vector<models::ToolName> response_tools, std::string_view url, std::uint64_t response_delay_ms,
    PendingUpgrade client_upgrade, PendingUpgrade upstream_upgrade,
    std::optional<std::string> ext_connect_protocol) {
  if (response_delay_ms != 0) {
    logger()->debug("Network Conditioning: applying {}ms response delay for {}", response_delay_ms,
                    base::LogUrl{url});
    co_await wait_ms(response_delay_ms);
  }
  AppStateContext context(*state);
  BreakpointGuard guard(context, request_id);
  auto slot = acquire_tunnel_slot(*state, url);
  if (!slot) {
    emit_http_response(context, request_id, 503, {}, std::nullopt, 0, false, std::nullopt,
                       std::move(response_tools));
    co_return std::move(slot.error());
  }
  bool websocket = false;
  if (ext_connect_protocol) {
    websocket = base::equals_ignore_ascii_case(*ext_connect_protocol, "websocket");
    auto translated = translate_response_h1_upgrade_to_h2_ext_connect(std::move(headers));
    status = translated.status;
    headers = std::move(translated.headers);
  } else {
    websocket = websocket_tunnel::is_websocket_upgrade(headers);
  }
  emit_http_response(context, request_id, status, headers, std::nullopt, 0, false, std::nullopt,
                     std::move(response_tools));
  const auto current = co_await asio::this_coro::executor;
  if (websocket) {
    auto deflate = websocket_tunnel::negotiated_permessage_deflate(headers);
    websocket_tunnel::spawn_websocket_tunnel(state, request_id, std::move(client_upgrade),
                                             std::move(upstream_upgrade), deflate, std::move(*slot), current);
  } else {
    upgrade_tunnel::spawn_upgrade_tunnel(state, request_id, std::move(client_upgrade),
                                         std::move(upstream_upgrade), std::move(*slot), current);
  }
  co_return build_response_with_headers(status, std::move(headers), empty_body());
}

}  // namespace corvane::proxy::pipeline
