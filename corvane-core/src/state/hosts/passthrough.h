#pragma once
// The containment switch: whether traffic that no rule answered may go on to the real origin.
// The current policy is an immutable snapshot that every request reads without locking.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

inline constexpr std::size_t kMaxTalliedDenials = 1000;

// Pass-through denials counted per (method, URL) while a run keeps its tally.
struct PassthroughDenialTally {
  std::map<std::pair<std::string, std::string>, uint64_t> counts;
  uint64_t overflow = 0;  // denials under keys beyond the first 1000 distinct ones

  bool operator==(const PassthroughDenialTally&) const = default;
};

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

  // The run tally of denials: off until a run starts keeping it; while off a denial counts
  // nowhere. Starting empties it; stopping hands back what was counted.
  void start_denial_tally();
  std::optional<PassthroughDenialTally> stop_denial_tally();
  // One denial of `method` `url`; nothing while no tally is kept.
  void tally_denial(std::string_view method, std::string_view url);

 private:
  base::Snapshot<PassthroughPolicy> policy_;
  std::mutex tally_mu_;
  std::optional<PassthroughDenialTally> tally_;
};

}  // namespace corvane::state
