// The bodies of the network commands.

#include "commands/network.h"

#include "network/local_ip.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/traffic/client_catalog.h"
#include "state/traffic/traffic_store.h"

namespace corvane::commands::network {

// Reads and changes the network settings and the traffic lists held by the application state; the
// address look-up alone needs no state. Replacing the settings has an order to keep: check, put in
// force, save.
std::optional<std::string> get_local_ip() {
  return corvane::network::local_ip::local_ip();
}

corvane::network::config::NetworkConfig get_network_config(const State& state) {
  // Returned by value, so the caller's edits do not touch the settings in force.
  return *state->network_config();
}

std::expected<void, std::string> set_network_config(const State& state,
                                                    corvane::network::config::NetworkConfig config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  // The argument is moved away here, so the check has to come before; the save takes no argument.
  state->set_network_config(std::move(config));
  state->save_network_config_to_file();
  return {};
}

std::vector<models::Source> get_sources(const State& state) {
  return state->traffic().get_sources();
}

std::vector<state::ClientCatalogEntry> get_client_catalog(const State& state) {
  return state->client_catalog().get_client_catalog();
}

std::vector<models::RemoteDevice> get_remote_devices(const State& state) {
  return state->get_remote_devices();
}

void clear_remote_devices(const State& state) {
  state->clear_remote_devices();
}

}  // namespace corvane::commands::network
