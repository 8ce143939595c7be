// HTTP/2 extended CONNECT (RFC 8441) carried upstream as an HTTP/1.1 upgrade and back, so the pipeline, the
// capture and the upgrade tunnels only ever see an HTTP/1.1 upgrade.

#include "http/h2_ext_connect.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <random>

#include "base/ascii.h"
#include "base/base64.h"

namespace corvane::http {
namespace {

constexpr std::array<std::string_view, 6> kUpgradeSpecific = {
    "connection", "upgrade", "sec-websocket-key", "sec-websocket-version", "sec-websocket-accept", "host"};

void remove_upgrade_specific(HeaderList& headers) {
  std::erase_if(headers, [](const HeaderPair& pair) {
    return std::any_of(kUpgradeSpecific.begin(), kUpgradeSpecific.end(), [&](std::string_view name) {
      return base::equals_ignore_ascii_case(pair.first, name);
    });
  });
}

// 16 random bytes in Base64, as RFC 6455 asks of a client's key.
std::string new_websocket_key() {
  std::array<uint8_t, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    spdlog::warn("OpenSSL random generator failed; using the operating system's for a WebSocket key");
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<uint8_t>(device());
  }
  return base::base64_encode(bytes);
}

}  // namespace

H1UpgradeRequest translate_request_h2_ext_connect_to_h1(HeaderList headers, std::string_view protocol) {
  remove_upgrade_specific(headers);
  headers.emplace_back("Connection", "Upgrade");
  headers.emplace_back("Upgrade", std::string(protocol));
  if (base::equals_ignore_ascii_case(protocol, "websocket")) {
    headers.emplace_back("Sec-WebSocket-Key", new_websocket_key());
    headers.emplace_back("Sec-WebSocket-Version", "13");
  }
  return {"GET", std::move(headers)};
}

H2ExtConnectResponse translate_response_h1_upgrade_to_h2_ext_connect(HeaderList headers) {
  remove_upgrade_specific(headers);
  return {200, std::move(headers)};
}

}  // namespace corvane::http
