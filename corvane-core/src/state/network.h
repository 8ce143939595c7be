#pragma once
// The network settings in force: the settings record, the dialer built from it and the network
// generation, published together as one snapshot. A reader that takes the snapshot never pairs new
// settings with an old dialer, and a task that took a dialer finishes its work with it after a
// change. The generation grows by one with every change, so anything learned under older settings
// (idle upstream connections, upstream trust verdicts) is known to be stale.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/snapshot.h"

namespace corvane::network::config {
struct NetworkConfig;
}
namespace corvane::network::dialer {
struct Dialer;
}
namespace corvane::platform {
class CredentialStore;
}

namespace corvane::state {

struct NetworkState {
  std::shared_ptr<const network::config::NetworkConfig> config;
  std::shared_ptr<const network::dialer::Dialer> dialer;  // built from `config`
  uint64_t generation = 0;
};

class NetworkSettings {
 public:
  // Builds the dialer (and its resolver) for a settings record; state/network_dialer.h makes one
  // from the resolver's dependencies.
  using MakeDialer =
      std::function<std::shared_ptr<const network::dialer::Dialer>(const network::config::NetworkConfig&)>;
  // Runs after each change, outside every lock: the engine empties the idle upstream pool.
  using OnChanged = std::function<void()>;

  // Starts with the default settings, their dialer, and generation 0.
  explicit NetworkSettings(MakeDialer make_dialer, OnChanged on_changed = {});

  std::shared_ptr<const NetworkState> snapshot() const { return state_.load(); }
  std::shared_ptr<const network::config::NetworkConfig> network_config() const;
  std::shared_ptr<const network::dialer::Dialer> dialer() const;
  uint64_t network_generation() const;

  // Installs the settings as given; callers validate them first. Builds the new dialer, publishes
  // settings, dialer and the next generation in one swap, then runs the change hook.
  void set_network_config(network::config::NetworkConfig config);

 private:
  MakeDialer make_dialer_;
  OnChanged on_changed_;
  base::Snapshot<NetworkState> state_;
};

// Writes "network_config.json" (the parent proxy's password goes to the credential store) on the
// calling thread and returns the error text, so `set_network_config` can tell the user that the
// settings now in force, or their password, were not kept.
std::expected<void, std::string> save_network_config_to_file(const std::filesystem::path& data_dir,
                                                             const network::config::NetworkConfig& config,
                                                             platform::CredentialStore& store);

}  // namespace corvane::state
