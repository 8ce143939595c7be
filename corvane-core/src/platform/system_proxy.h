#pragma once
// The machine's own proxy settings: pointing the HTTP and HTTPS proxies of the primary network
// service at this program, and turning them off again. Both calls block while the system's tools
// run, so callers use the blocking pool or a thread that may wait. The engine reaches the system
// only through this interface; tests hand it a recording stand-in, so no test ever changes the
// real machine's settings.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::platform {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Points both proxies at host:port.
  virtual std::expected<void, std::string> configure(std::string_view host, uint16_t port) = 0;
  // Turns both proxies off and clears their address.
  virtual std::expected<void, std::string> reset() = 0;
};

// This build's control of the system proxy. Where the platform offers none, both calls fail with a
// message saying so and change nothing.
std::shared_ptr<SystemProxy> make_system_proxy();

}  // namespace corvane::platform
