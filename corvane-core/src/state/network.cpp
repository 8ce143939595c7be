// The network settings in force and the snapshot that publishes them.

#include "state/network.h"

#include "network/config.h"
#include "network/dialer.h"
#include "network/settings_file.h"
#include "state/network_dialer.h"

namespace corvane::state {

namespace config = network::config;

namespace {

NetworkState build_state(const NetworkSettings::MakeDialer& make_dialer, config::NetworkConfig settings,
                         uint64_t generation) {
  auto shared = std::make_shared<const config::NetworkConfig>(std::move(settings));
  auto dialer = make_dialer(*shared);
  return NetworkState{std::move(shared), std::move(dialer), generation};
}

}  // namespace

NetworkSettings::MakeDialer dialer_factory(network::resolver::ResolverDeps deps) {
  return [deps = std::move(deps)](const config::NetworkConfig& settings) {
    return std::make_shared<const network::dialer::Dialer>(
        network::dialer::Dialer{settings, network::resolver::DnsResolver::from_config(settings, deps), {}});
  };
}

NetworkSettings::NetworkSettings(MakeDialer make_dialer, OnChanged on_changed)
    : make_dialer_(std::move(make_dialer)),
      on_changed_(std::move(on_changed)),
      state_(build_state(make_dialer_, config::NetworkConfig{}, 0)) {}

std::shared_ptr<const config::NetworkConfig> NetworkSettings::network_config() const {
  return state_.load()->config;
}

std::shared_ptr<const network::dialer::Dialer> NetworkSettings::dialer() const {
  return state_.load()->dialer;
}

uint64_t NetworkSettings::network_generation() const {
  return state_.load()->generation;
}

void NetworkSettings::set_network_config(config::NetworkConfig settings) {
  // The dialer is built outside the writer lock; the generation is drawn inside it, so two changes
  // racing each other still count two.
  auto next = build_state(make_dialer_, std::move(settings), 0);
  state_.update([&](const NetworkState& current) {
    next.generation = current.generation + 1;
    return next;
  });
  if (on_changed_) on_changed_();
}

std::expected<void, std::string> save_network_config_to_file(const std::filesystem::path& data_dir,
                                                             const config::NetworkConfig& settings,
                                                             platform::CredentialStore& store) {
  return config::save_settings_file(data_dir, settings, store);
}

}  // namespace corvane::state
