#pragma once
// HTTP/2 extended CONNECT (RFC 8441) carried upstream as an HTTP/1.1 upgrade and back, so the
// pipeline, the capture and the upgrade tunnels only ever see an HTTP/1.1 upgrade.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace corvane::http {

struct H1UpgradeRequest {
  std::string method;  // always "GET"
  HeaderList headers;
};

struct H2ExtConnectResponse {
  std::uint16_t status = 200;
  HeaderList headers;
};

// Drops connection, upgrade, sec-websocket-key, sec-websocket-version, sec-websocket-accept and host
// (any case), then appends ("Connection", "Upgrade") and ("Upgrade", protocol as given); a websocket
// protocol (any case) also gets a fresh random "Sec-WebSocket-Key" and ("Sec-WebSocket-Version", "13").
// The client's own key is never forwarded.
H1UpgradeRequest translate_request_h2_ext_connect_to_h1(HeaderList headers, std::string_view protocol);

// The origin's 101 becomes 200 without the same six upgrade-specific headers; the origin's
// sec-websocket-accept has no place in an HTTP/2 answer and is not checked.
H2ExtConnectResponse translate_response_h1_upgrade_to_h2_ext_connect(HeaderList headers);

}  // namespace corvane::http
