// The SSL host tools.

#include "mcp/tools/ssl_hosts.h"

#include <fmt/format.h>

#include "base/timestamp.h"
#include "base/uuid.h"
#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::mcp::tools::ssl_hosts {

AddSslHostOutput add(const state::AppState& state, const AddSslHostInput& input) {
  const base::Timestamp now = base::Timestamp::now(state.clock());
  models::SslHost host;
  host.id = base::new_uuid_v4();
  host.host = input.host;
  host.target_type = models::SslTargetType::Host;
  host.enabled = input.enabled;
  host.created_at = now;
  host.updated_at = now;
  auto added = state.ssl_hosts().add(std::move(host));
  if (!added) return AddSslHostOutput{"", false, std::move(added.error())};
  return AddSslHostOutput{added->id, true, std::nullopt};
}

UpdateSslHostOutput update(const state::AppState& state, const UpdateSslHostInput& input) {
  const std::string not_found = fmt::format("SSL host with id '{}' not found", input.id);
  const auto existing = state.ssl_hosts().by_id(input.id);
  if (!existing) return UpdateSslHostOutput{false, not_found};
  models::SslHost replacement = *existing;
  replacement.host = input.host;
  replacement.enabled = input.enabled;
  replacement.updated_at = base::Timestamp::now(state.clock());
  auto stored = state.ssl_hosts().update(std::move(replacement));
  if (!stored) return UpdateSslHostOutput{false, std::move(stored.error())};
  // Removed between the lookup and the store.
  if (!*stored) return UpdateSslHostOutput{false, not_found};
  return UpdateSslHostOutput{true, std::nullopt};
}

RemoveSslHostOutput remove(const state::AppState& state, const RemoveSslHostInput& input) {
  return RemoveSslHostOutput{state.ssl_hosts().remove(input.id)};
}

ListSslHostsOutput list(const state::AppState& state) {
  ListSslHostsOutput out;
  for (auto& host : state.ssl_hosts().all())
    out.hosts.push_back(SslHostInfo{std::move(host.id), std::move(host.host), host.enabled});
  return out;
}

}  // namespace corvane::mcp::tools::ssl_hosts
