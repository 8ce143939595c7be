#pragma once
// The bodies of the network commands: this machine's LAN address, the network settings (parent
// proxy, no-proxy hosts, DNS options), and the traffic sources, clients and remote devices the
// proxy has seen.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/sources.h"
#include "network/config.h"
#include "state/traffic/client_catalog.h"

namespace corvane::state {
class AppState;
}

namespace corvane::commands::network {

using State = std::shared_ptr<state::AppState>;

std::optional<std::string> get_local_ip();
// The settings as stored, credentials included.
corvane::network::config::NetworkConfig get_network_config(const State& state);
// Refuses settings that break a rule with that rule's sentence and changes nothing; otherwise puts
// them in force and saves "network_config.json" in the background (a failed save is logged).
std::expected<void, std::string> set_network_config(const State& state,
                                                    corvane::network::config::NetworkConfig config);

std::vector<models::Source> get_sources(const State& state);
// Newest "lastSeenAt" first.
std::vector<state::ClientCatalogEntry> get_client_catalog(const State& state);
std::vector<models::RemoteDevice> get_remote_devices(const State& state);
// Announces "proxy:remote-devices" with the now empty list.
void clear_remote_devices(const State& state);

}  // namespace corvane::commands::network
