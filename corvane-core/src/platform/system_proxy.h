#pragma once
// The machine's own proxy settings: pointing the HTTP and HTTPS proxies of the primary network
// service at this program, and turning them off again. Both calls block while the system's tools
// run, so callers use the blocking pool or a thread that may wait. The engine reaches the system
// only through this interface; tests hand it a recording stand-in, so no test ever changes the
// real machine's settings.
//
// A call succeeds only when every setting it had to change was changed: a configuration that
// fails leaves nothing to be recorded as configured, and a reset that fails leaves the record in
// place so the reset is tried again later.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::platform {

class CommandRunner;

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Points both proxies at host:port.
  virtual std::expected<void, std::string> configure(std::string_view host, uint16_t port) = 0;
  // Turns both proxies off and clears their address.
  virtual std::expected<void, std::string> reset() = 0;
  // Whether this machine lets the calls above work at all. May run a tool, so it blocks.
  virtual bool system_proxy_supported() { return true; }
};

// Each tool the layers run gets this long before it is killed.
inline constexpr std::chrono::seconds kSystemProxyCommandLimit{10};

// The macOS layer: `route` and `networksetup` run through `runner`.
std::shared_ptr<SystemProxy> make_macos_system_proxy(std::shared_ptr<CommandRunner> runner);
// The GNOME layer: `gsettings` run through `runner`.
std::shared_ptr<SystemProxy> make_gnome_system_proxy(std::shared_ptr<CommandRunner> runner);

// This build's control of the system proxy: GNOME's settings on Linux, over the real runner.
std::shared_ptr<SystemProxy> make_system_proxy();

}  // namespace corvane::platform
