#include "proxy/websocket_tunnel.h"

#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/unicode.h"
#include "proxy/tasks.h"
#include "proxy/upgrade_tunnel.h"
#include "state/app_state.h"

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

void spawn_websocket_tunnel(std::shared_ptr<state::AppState> state, std::string request_id,
                            PendingUpgrade client, PendingUpgrade upstream,
                            std::optional<PermessageDeflate> deflate, TunnelSlot slot) {
  // Until frames are captured the deflate parameters have no reader; the bytes pass untouched.
  (void)deflate;
  upgrade_tunnel::spawn_upgrade_tunnel(std::move(state), std::move(request_id), std::move(client),
                                       std::move(upstream), std::move(slot));
}

}  // namespace corvane::proxy::websocket_tunnel
