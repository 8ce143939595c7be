// WebSocket tunnels: telling an upgrade, its deflate parameters and the framed copy both ways.

#include "proxy/tunnels/websocket_tunnel.h"

#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/unicode.h"
#include "proxy/server/machinery.h"
#include "proxy/server/tasks.h"
#include "proxy/tunnels/websocket_frames.h"
#include "state/app_state_services.h"
#include "state/traffic/traffic_store.h"

namespace corvane::proxy::websocket_tunnel {
namespace {

// Splits at `sep` outside double quotes, so a quoted parameter value may hold the separator.
std::vector<std::string_view> split_unquoted(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      out.push_back(base::trim_white_space(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(base::trim_white_space(text.substr(start)));
  return out;
}

}  // namespace

bool is_websocket_upgrade(const HeaderList& headers) {
  for (const auto& [name, value] : headers)
    if (base::equals_ignore_ascii_case(name, "upgrade") &&
        base::equals_ignore_ascii_case(base::trim_white_space(value), "websocket"))
      return true;
  return false;
}

std::optional<PermessageDeflate> negotiated_permessage_deflate(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!base::equals_ignore_ascii_case(name, "sec-websocket-extensions")) continue;
    for (auto extension : split_unquoted(value, ',')) {
      auto parts = split_unquoted(extension, ';');
      if (!base::equals_ignore_ascii_case(parts.front(), "permessage-deflate")) continue;
      PermessageDeflate out;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        auto param = base::trim_white_space(parts[i].substr(0, parts[i].find('=')));
        if (base::equals_ignore_ascii_case(param, "server_no_context_takeover"))
          out.server_no_context_takeover = true;
        else if (base::equals_ignore_ascii_case(param, "client_no_context_takeover"))
          out.client_no_context_takeover = true;
      }
      return out;
    }
  }
  return std::nullopt;
}

namespace {

class FrameTap final : public upgrade_tunnel::ChunkTap {
 public:
  FrameTap(std::shared_ptr<state::AppState> state, std::string request_id,
           upgrade_tunnel::Direction direction, std::shared_ptr<std::atomic<std::uint64_t>> seq,
           std::optional<PermessageDeflate> deflate)
      : state_(std::move(state)), seq_(std::move(seq)), parser_(deflate.has_value()) {
    const bool up = direction == upgrade_tunnel::Direction::ClientToUpstream;
    name_ = up ? "client→upstream" : "upstream→client";
    capture_.request_id = std::move(request_id);
    capture_.direction =
        up ? models::WebSocketDirection::ClientToServer : models::WebSocketDirection::ServerToClient;
    capture_.seq = seq_.get();
    const auto& services = state::part_of<state::AppStateServices>(*state_);
    capture_.clock = &services.clock();
    capture_.record = [traffic = &services.traffic(),
                       id = capture_.request_id](models::WebSocketFrame frame) {
      traffic->record_websocket_frame(id, std::move(frame));
    };
    // Each sender's own promise governs its direction's window.
    if (deflate)
      deflate_.emplace(up ? deflate->client_no_context_takeover : deflate->server_no_context_takeover);
  }

  void forwarded(std::span<const char> chunk) override {
    if (disabled_) return;
    parser_.append(chunk);
    auto frames = parser_.drain_frames();
    if (!frames) {
      spdlog::debug("WebSocket tunnel {} ({}) parser disabled: {}; falling back to raw forwarding",
                    capture_.request_id, name_, frames.error());
      disabled_ = true;
      parser_.clear();
      return;
    }
    for (auto& frame : *frames)
      handle_parsed_frame(capture_, deflate_ ? &*deflate_ : nullptr, std::move(frame));
  }

 private:
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> seq_;
  const char* name_ = "";
  FrameCapture capture_;
  ParserState parser_;
  std::optional<DeflateState> deflate_;
  bool disabled_ = false;
};

}  // namespace

std::unique_ptr<upgrade_tunnel::ChunkTap> pump_ws(std::shared_ptr<state::AppState> state,
                                                  std::string request_id, upgrade_tunnel::Direction direction,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> seq,
                                                  std::optional<PermessageDeflate> deflate) {
  return std::make_unique<FrameTap>(std::move(state), std::move(request_id), direction, std::move(seq),
                                    deflate);
}

boost::asio::awaitable<void> run_websocket_tunnel(std::shared_ptr<state::AppState> state,
                                                  upgrade_tunnel::UpgradeTunnel tunnel,
                                                  std::optional<PermessageDeflate> deflate,
                                                  upgrade_tunnel::TunnelTimings timings) {
  auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  upgrade_tunnel::TunnelKind kind;
  kind.websocket = true;
  kind.make_tap = [state, seq, deflate, id = tunnel.request_id](upgrade_tunnel::Direction direction) {
    return pump_ws(state, id, direction, seq, deflate);
  };
  auto on_closed = upgrade_tunnel::record_on_exchange(state);
  auto run = upgrade_tunnel::run_tunnel(std::move(kind), std::move(tunnel), std::move(on_closed), timings);
  co_await std::move(run);
}

void spawn_websocket_tunnel(std::shared_ptr<state::AppState> state, std::string request_id,
                            PendingUpgrade client, PendingUpgrade upstream,
                            std::optional<PermessageDeflate> deflate, TunnelSlot slot,
                            const boost::asio::any_io_executor& current) {
  upgrade_tunnel::UpgradeTunnel tunnel{std::move(request_id), std::move(client), std::move(upstream),
                                       std::move(slot)};
  upgrade_tunnel::spawn_watched(
      *state, std::move(tunnel),
      [state, deflate](upgrade_tunnel::UpgradeTunnel t, upgrade_tunnel::TunnelTimings timings) {
        return run_websocket_tunnel(state, std::move(t), deflate, timings);
      },
      current);
}

}  // namespace corvane::proxy::websocket_tunnel
