#pragma once
// The state's part for the network settings ("network_config.json") and the proxy's listen
// settings ("proxy_settings.json").

#include <cstdint>
#include <expected>
#include <memory>

#include "state/app_state_part.h"

namespace corvane::error {
class ProxyError;  // error/proxy_error.h
}

namespace corvane::state {

class AppStateSettings : public AppStatePart<AppStateSettings> {
 public:
  // --- network settings ---
  // Settings, dialer and generation, swapped as one value.
  std::shared_ptr<const NetworkState> network_snapshot() const;
  std::shared_ptr<const network::config::NetworkConfig> network_config() const;
  std::shared_ptr<const network::dialer::Dialer> dialer() const;
  uint64_t network_generation() const;
  // The settings must have been validated. Builds the resolver and dialer, swaps all three at once
  // and empties the idle upstream pool.
  void set_network_config(network::config::NetworkConfig config);
  // Saves the settings in force at the call to "network_config.json" in the background (the parent
  // proxy's password goes to the credential store); a failure is logged: all of the settings, or
  // the password alone when the credential store could not keep it. Of saves that overtake each
  // other, the newest decided is the one kept.
  void save_network_config_to_file() const;
  // The dialer as the connect path reads it.
  const network::connect::DialerSource& dialer_source() const;

  // --- proxy settings ("proxy_settings.json") ---
  uint16_t proxy_port() const;
  bool allow_lan() const;
  bool get_allow_lan() const { return allow_lan(); }
  // The store_ setters change memory only (the start-up load, tests); their callers save with
  // save_proxy_settings_to_file once they are done.
  void store_proxy_port(uint16_t port);
  void store_allow_lan(bool on);
  // The commands' setters: they store, save and log. The port cannot change while the proxy runs
  // ("Cannot change port while proxy is running") and must pass the port check; it waits for a
  // start or stop under way, and announces "proxy:status". Allow-LAN takes effect at the next start.
  std::expected<void, error::ProxyError> set_proxy_port(uint16_t port);
  void set_allow_lan(bool on);
  bool proxy_running() const;
  void set_proxy_running(bool on);
};

}  // namespace corvane::state
