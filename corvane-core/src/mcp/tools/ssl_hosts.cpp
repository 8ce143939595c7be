// The SSL host tools.

#include "mcp/tools/ssl_hosts.h"

#include <fmt/format.h>

#include "base/timestamp.h"
#include "base/uuid.h"
#include "state/app_state.h"
#include "state/hosts/passthrough.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::mcp::tools::ssl_hosts {

namespace {

// A pattern the list would hold but no CONNECT host could ever match (a URL, a blank inside, a
// port): refused in the host vocabulary's words. What the engine refuses itself (an empty or
// over-long target) keeps the engine's text.
std::optional<std::string> pattern_refusal(const models::SslHost& host) {
  if (!state::canonical_ssl_host(host)) return std::nullopt;
  auto pattern = state::normalize_host_pattern(host.host, "host");
  if (!pattern) return std::move(pattern.error());
  return std::nullopt;
}

std::string not_found(std::string_view id) {
  return fmt::format("SSL host with id '{}' not found", id);
}

}  // namespace

AddSslHostOutput add(const state::AppState& state, const AddSslHostInput& input) {
  const base::Timestamp now = base::Timestamp::now(state.clock());
  models::SslHost host;
  host.id = base::new_uuid_v4();
  host.host = input.host;
  host.target_type = models::SslTargetType::Host;
  host.enabled = input.enabled;
  host.created_at = now;
  host.updated_at = now;
  if (auto refused = pattern_refusal(host)) return AddSslHostOutput{"", false, std::move(*refused)};
  auto added = state.ssl_hosts().add(std::move(host));
  if (!added) return AddSslHostOutput{"", false, std::move(added.error())};
  return AddSslHostOutput{added->id, true, std::nullopt};
}

UpdateSslHostOutput update(const state::AppState& state, const UpdateSslHostInput& input) {
  const auto existing = state.ssl_hosts().by_id(input.id);
  if (!existing) return UpdateSslHostOutput{false, not_found(input.id)};
  models::SslHost replacement = *existing;
  replacement.host = input.host;
  replacement.enabled = input.enabled;
  replacement.updated_at = base::Timestamp::now(state.clock());
  if (auto refused = pattern_refusal(replacement)) return UpdateSslHostOutput{false, std::move(*refused)};
  auto stored = state.ssl_hosts().update(std::move(replacement));
  if (!stored) return UpdateSslHostOutput{false, std::move(stored.error())};
  // Removed between the lookup and the store.
  if (!*stored) return UpdateSslHostOutput{false, not_found(input.id)};
  return UpdateSslHostOutput{true, std::nullopt};
}

RemoveSslHostOutput remove(const state::AppState& state, const RemoveSslHostInput& input) {
  RemoveSslHostOutput out{state.ssl_hosts().remove(input.id), std::nullopt};
  if (!out.success) out.error = not_found(input.id);
  return out;
}

ListSslHostsOutput list(const state::AppState& state) {
  ListSslHostsOutput out;
  for (auto& host : state.ssl_hosts().all())
    out.hosts.push_back(SslHostInfo{std::move(host.id), std::move(host.host), host.enabled});
  return out;
}

}  // namespace corvane::mcp::tools::ssl_hosts
