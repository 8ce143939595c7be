// The bodies of the network commands.

#include "commands/network.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "network/local_ip.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/traffic/traffic_store.h"

namespace corvane::commands::network {

std::optional<std::string> get_local_ip() {
  return corvane::network::local_ip::local_ip();
}

corvane::network::config::NetworkConfig get_network_config(const State& state) {
  return *state->network_config();
}

std::expected<void, std::string> set_network_config(const State& state,
                                                    corvane::network::config::NetworkConfig config) {
  if (auto valid = config.validate(); !valid) return std::unexpected(valid.error());
  state->set_network_config(std::move(config));
  // The save reads the settings in force when it runs. Saves take turns, so the one that runs last
  // writes the newest settings even when two changes overtake each other on the pool.
  // The state's own queue of saves, which its end waits for, so a change made just before exit
  // is kept.
  state->fields().saves.post([app = state.get()] {
    static std::mutex save_order;
    std::lock_guard lock(save_order);
    // The text names the file's label already ("Failed to write network config: ..."), as every
    // background save logs its failure.
    if (auto saved = app->save_network_config_to_file(); !saved) spdlog::error("{}", saved.error());
  });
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
