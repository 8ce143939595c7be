#pragma once
// The macOS system proxy: the HTTP and HTTPS proxies of the primary network service, set and
// cleared with `networksetup`. The primary service is the hardware port of the default route's
// interface, found with `route`, or the first of a few well-known service names that answers.
// Stateless; every operation blocks until its tools have exited or been killed at their limit.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/command_runner.h"
#include "platform/system_proxy.h"

namespace corvane::platform {

class MacOSProxyConfig final : public SystemProxy {
 public:
  explicit MacOSProxyConfig(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  std::expected<void, std::string> configure(std::string_view host, uint16_t port) override {
    return configure_proxy(host, port);
  }
  std::expected<void, std::string> reset() override { return reset_proxy(); }

  // Points the primary service's HTTP and HTTPS proxies at host:port and turns them on. A setting
  // that ran but failed fails the whole (after taking back any state it turned on): what is
  // recorded as configured is reset later, and nothing else is.
  std::expected<void, std::string> configure_proxy(std::string_view host, uint16_t port);
  // Turns the primary service's proxies off; without a primary service, Wi-Fi's and Ethernet's,
  // succeeding when either is turned off. A failed "off" fails the reset, so it stays recorded as
  // configured and is tried again.
  std::expected<void, std::string> reset_proxy();

  std::expected<std::string, std::string> get_primary_network_service();
  // Turns both proxies of `service` off and clears their address.
  std::expected<void, std::string> disable_proxy_for_service(const std::string& service);

 private:
  CommandResult run(std::string program, std::vector<std::string> args);

  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace corvane::platform
