// The bodies of the SSL-interception list commands.

#include "commands/ssl_hosts.h"

#include <spdlog/spdlog.h>

#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::commands::ssl_hosts {

std::vector<models::SslHost> get_ssl_hosts(const State& state) {
  return state->ssl_hosts().all();
}

std::expected<models::SslHost, std::string> add_ssl_host(const State& state, models::SslHost host) {
  spdlog::info("Adding SSL host: {}", host.host);
  return state->ssl_hosts().add(std::move(host));
}

std::expected<void, std::string> update_ssl_host(const State& state, models::SslHost host) {
  spdlog::info("Updating SSL host: {} (enabled: {})", host.host, host.enabled);
  auto updated = state->ssl_hosts().update(std::move(host));
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

void remove_ssl_host(const State& state, const std::string& id) {
  spdlog::info("Removing SSL host: {}", id);
  state->ssl_hosts().remove(id);
}

bool is_ssl_enabled_for_host(const State& state, const std::string& host) {
  return state->is_ssl_enabled(host);
}

}  // namespace corvane::commands::ssl_hosts
