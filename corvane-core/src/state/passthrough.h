#pragma once
// The containment switch: whether traffic that no rule answered may go on to the real origin.
// The current policy is an immutable snapshot that every request reads without locking.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/snapshot.h"
#include "models/scenario_tools.h"

namespace corvane::state {

using models::PassthroughMode;
using models::ScenarioPassthrough;

enum class PassthroughSource { Default, Manual, Scenario };

std::string_view passthrough_mode_name(PassthroughMode mode);
std::string_view passthrough_source_name(PassthroughSource source);

inline constexpr std::size_t kMaxAllowHosts = 64;

struct PassthroughPolicy {
  PassthroughMode mode = PassthroughMode::Allow;
  PassthroughSource source = PassthroughSource::Default;
  std::vector<std::string> allow_hosts;  // normalised patterns, no duplicates, first-given order

  // Whether a pattern covers `host`: an exact name, or "*.D" for D and every name under it.
  // Trailing dots of the host are ignored and ASCII letters compare without case. Runs on every
  // request in a deny mode, so it allocates nothing.
  bool allows_host(std::string_view host) const;

  bool operator==(const PassthroughPolicy&) const = default;
};

// One allow-host pattern: white space and trailing dots dropped, ASCII lowered, then checked to be
// a host name or "*." and a domain, without a port. `field` names the list in messages.
std::expected<std::string, std::string> normalize_host_pattern(std::string_view raw, std::string_view field);
// At most 64 entries, each normalised, duplicates dropped keeping the first.
std::expected<std::vector<std::string>, std::string> normalize_allow_hosts(
    const std::vector<std::string>& hosts);
std::expected<ScenarioPassthrough, std::string> normalize_scenario_passthrough(
    const ScenarioPassthrough& declaration);

// localhost, 127/8, ::1 (brackets and trailing dots ignored), or `local_ipv4` when it is given.
bool host_is_this_machine(std::string_view host, std::optional<std::string_view> local_ipv4);
// As above, against the machine's preferred local IPv4 address.
bool host_is_this_machine(std::string_view host);

// The policy as AppState holds it: starts at the default, lives in memory only.
class PassthroughControl {
 public:
  std::shared_ptr<const PassthroughPolicy> current() const { return policy_.load(); }

  // A manual setting; on an error the policy in force stays.
  std::expected<std::shared_ptr<const PassthroughPolicy>, std::string> set_passthrough_policy(
      PassthroughMode mode, const std::vector<std::string>& hosts);
  void store_passthrough_policy(std::shared_ptr<const PassthroughPolicy> policy);
  // Installs the active scenario's declaration, or withdraws a scenario's policy when there is
  // none (a manual or default policy then stays).
  void apply_scenario_passthrough(const std::optional<ScenarioPassthrough>& declaration);

 private:
  base::Snapshot<PassthroughPolicy> policy_;
};

}  // namespace corvane::state
