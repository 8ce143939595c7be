// Network settings changes install the settings, dialer and generation together, and readers never
// see one paired with another's dialer.
#include <gtest/gtest.h>

#include <thread>

#include "network/config.h"
#include "network/dialer.h"
#include "state/network_dialer.h"

namespace corvane::state {
namespace {

namespace config = network::config;

config::NetworkConfig with_parent(uint16_t port) {
  config::NetworkConfig c;
  c.parent_proxy = config::ParentProxy{config::ParentProxyKind::Http, "parent.test", port, {}, {}};
  return c;
}

TEST(NetworkSettingsTest, EachChangeInstallsSettingsDialerAndGenerationTogether) {
  int changes = 0;
  NetworkSettings settings(dialer_factory({}), [&] { ++changes; });
  EXPECT_EQ(settings.network_generation(), 0u);
  EXPECT_EQ(*settings.network_config(), config::NetworkConfig{});
  EXPECT_EQ(settings.dialer()->config, config::NetworkConfig{});

  const auto before = settings.snapshot();
  settings.set_network_config(with_parent(3128));
  EXPECT_EQ(settings.network_generation(), 1u);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(settings.network_config()->parent_proxy->port, 3128);
  EXPECT_EQ(settings.dialer()->config, with_parent(3128));
  EXPECT_EQ(before->generation, 0u);  // a reader keeps what it took
  EXPECT_EQ(before->dialer->config, config::NetworkConfig{});

  settings.set_network_config(with_parent(3128));  // the same settings still count as a change
  EXPECT_EQ(settings.network_generation(), 2u);
  EXPECT_EQ(changes, 2);
}

TEST(NetworkSettingsTest, ReadersNeverPairSettingsWithAnotherDialer) {
  NetworkSettings settings(dialer_factory({}));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (uint16_t port = 1; port <= 300; ++port) settings.set_network_config(with_parent(port));
    done = true;
  });
  uint64_t last = 0;
  while (!done) {
    const auto state = settings.snapshot();
    ASSERT_EQ(state->dialer->config, *state->config);
    ASSERT_GE(state->generation, last);
    last = state->generation;
    if (state->config->parent_proxy) {
      ASSERT_EQ(state->config->parent_proxy->port, state->generation);
    }
  }
  writer.join();
  EXPECT_EQ(settings.network_generation(), 300u);
}

}  // namespace
}  // namespace corvane::state
