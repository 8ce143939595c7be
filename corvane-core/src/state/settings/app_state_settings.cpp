// The settings part: the network settings and the listen settings held in memory.

#include "state/app_state.h"
#include "state/network.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/saved_filters.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "base/limits.h"
#include "base/runtime.h"
#include "base/timestamp.h"
#include "base/url.h"
#include "certs/trust.h"
#include "error/validation.h"
#include "platform/command_runner.h"
#include "rules/engine.h"
#include "state/app_state_fields.h"
#include "state/app_state_options.h"
#include "state/hosts/ssl_hosts_file.h"
#include "state/network_dialer.h"
#include "state/sessions/sessions.h"
#include "telemetry/analytics_identity.h"
#include "telemetry/feature_flags.h"
#include "telemetry/http_clients.h"

namespace corvane::state {

// --- network settings ---

std::shared_ptr<const NetworkState> AppStateSettings::network_snapshot() const {
  return fields().network.snapshot();
}
std::shared_ptr<const network::config::NetworkConfig> AppStateSettings::network_config() const {
  return fields().network.network_config();
}
std::shared_ptr<const network::dialer::Dialer> AppStateSettings::dialer() const {
  return fields().network.dialer();
}
uint64_t AppStateSettings::network_generation() const {
  return fields().network.network_generation();
}
const network::connect::DialerSource& AppStateSettings::dialer_source() const {
  return fields().dialer_source;
}
void AppStateSettings::set_network_config(network::config::NetworkConfig config) {
  fields().network.set_network_config(std::move(config));
}
void AppStateSettings::save_network_config_to_file() const {
  // The settings as they are now: a later change has a save of its own.
  network::config::NetworkConfig settings = *fields().network.network_config();
  const uint64_t number = fields().network_saves.decided.fetch_add(1, std::memory_order_relaxed) + 1;
  // The state's own queue of saves, which its end waits for, so a change made just before exit is
  // kept.
  fields().saves.post([&f = fields(), settings = std::move(settings), number] {
    std::lock_guard lock(f.network_saves.mu);
    if (number < f.network_saves.landed) {
      spdlog::info("Skipped stale network config write");
      return;
    }
    f.network_saves.landed = number;
    // The text names the file's label already ("Failed to write network config: ...").
    if (auto saved = state::save_network_config_to_file(f.data_dir, settings, *f.credentials); !saved)
      spdlog::error("{}", saved.error());
  });
}

// --- settings held in memory (their files: app_state_settings.cpp) ---

uint16_t AppStateSettings::proxy_port() const {
  return fields().listen.port();
}
void AppStateSettings::store_proxy_port(uint16_t port) {
  fields().listen.set_port(port);
}
bool AppStateSettings::allow_lan() const {
  return fields().listen.allow_lan();
}
void AppStateSettings::store_allow_lan(bool on) {
  fields().listen.set_allow_lan(on);
}
bool AppStateSettings::proxy_running() const {
  return fields().proxy_running.load(std::memory_order_acquire);
}
void AppStateSettings::set_proxy_running(bool on) {
  fields().proxy_running.store(on, std::memory_order_release);
}

void AppStateSettings::set_allow_lan(bool on) {
  store_allow_lan(on);
  app().save_proxy_settings_to_file();
  spdlog::info("Allow LAN access set to: {}", on);
}

std::expected<void, error::ProxyError> AppStateSettings::set_proxy_port(uint16_t port) {
  // Never waits: the window's main thread calls this. A start or stop under way counts as running,
  // so the port cannot change under a run that is binding or draining.
  const auto permit = fields().proxy_start_stop_lock->try_acquire();
  if (!permit || proxy_running())
    return std::unexpected(error::ProxyError::invalid_input("Cannot change port while proxy is running"));
  if (auto valid = error::validation::validate_port(port); !valid) return std::unexpected(valid.error());
  store_proxy_port(port);
  app().save_proxy_settings_to_file();
  app().emit_proxy_status();
  spdlog::info("Proxy port set to: {}", port);
  return {};
}

}  // namespace corvane::state
