// The containment switch: allow-host patterns, the policy in force and the denial tally.

#include "state/hosts/passthrough.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"
#include "network/local_ip.h"
#include "state/hosts/ssl_hosts.h"

namespace corvane::state {
namespace {

bool pattern_char(char c) {
  return base::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == ':';
}

void log_stored(const PassthroughPolicy& policy) {
  spdlog::info("Pass-through policy updated mode={} source={} allow_hosts={}",
               passthrough_mode_name(policy.mode), passthrough_source_name(policy.source),
               policy.allow_hosts.size());
}

}  // namespace

std::string_view passthrough_mode_name(PassthroughMode mode) {
  switch (mode) {
    case PassthroughMode::Allow:
      return "allow";
    case PassthroughMode::DenyUnmatched:
      return "denyUnmatched";
    case PassthroughMode::DenyAll:
      return "denyAll";
  }
  return "allow";
}

std::string_view passthrough_source_name(PassthroughSource source) {
  switch (source) {
    case PassthroughSource::Default:
      return "default";
    case PassthroughSource::Manual:
      return "manual";
    case PassthroughSource::Scenario:
      return "scenario";
  }
  return "default";
}

bool PassthroughPolicy::allows_host(std::string_view host) const {
  host = base::strip_trailing_dots(host);
  for (const std::string& pattern : allow_hosts) {
    std::string_view p = pattern;
    if (!p.starts_with("*.")) {
      if (base::equals_ignore_ascii_case(host, p)) return true;
      continue;
    }
    const std::string_view domain = p.substr(2);
    if (base::equals_ignore_ascii_case(host, domain)) return true;
    if (host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
        base::ends_with_ignore_ascii_case(host, domain))
      return true;
  }
  return false;
}

std::expected<std::string, std::string> normalize_host_pattern(std::string_view raw, std::string_view field) {
  const std::string_view spaced = base::trim_white_space(raw);
  const std::string_view trimmed = base::strip_trailing_dots(spaced);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} entries must not be empty", field));
  // Dropping trailing dots turns "*." into "*"; it still deserves its own message.
  if (trimmed == "*" && spaced.starts_with("*.")) {
    return std::unexpected(std::string("'*.' is not a host; list the domain it should cover"));
  }
  std::string normalized = base::ascii_lowercase(trimmed);
  std::string_view body = normalized;
  if (body.starts_with("*.")) body.remove_prefix(2);
  if (!std::all_of(body.begin(), body.end(), pattern_char)) {
    return std::unexpected(
        fmt::format("Invalid {} entry '{}'. Use a hostname such as 'api.example.com' or a wildcard such as "
                    "'*.example.com'.",
                    field, raw));
  }
  if (auto refused = host_length_refusal(normalized, fmt::format("{} entries", field)))
    return std::unexpected(std::move(*refused));
  if (normalized.find(':') != std::string::npos) {
    return std::unexpected(fmt::format(
        "Invalid {} entry '{}'. Ports are not part of the host; list 'api.example.com' rather than "
        "'api.example.com:443'.",
        field, raw));
  }
  return normalized;
}

std::expected<std::vector<std::string>, std::string> normalize_allow_hosts(
    const std::vector<std::string>& hosts) {
  if (hosts.size() > kMaxAllowHosts) {
    return std::unexpected(
        fmt::format("allowHosts accepts at most {} entries (received {})", kMaxAllowHosts, hosts.size()));
  }
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const std::string& raw : hosts) {
    auto pattern = normalize_host_pattern(raw, "allowHosts");
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    if (std::find(out.begin(), out.end(), *pattern) == out.end()) out.push_back(std::move(*pattern));
  }
  return out;
}

std::expected<ScenarioPassthrough, std::string> normalize_scenario_passthrough(
    const ScenarioPassthrough& declaration) {
  auto hosts = normalize_allow_hosts(declaration.allow_hosts);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  return ScenarioPassthrough{declaration.mode, std::move(*hosts)};
}

bool host_is_this_machine(std::string_view host, std::optional<std::string_view> local_ipv4) {
  host = base::strip_trailing_dots(host);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (base::equals_ignore_ascii_case(host, "localhost")) return true;
  const std::string text(host);  // inet_pton needs a terminated string
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return true;
    if (!local_ipv4) return false;
    in_addr local{};
    const std::string local_text(*local_ipv4);
    return inet_pton(AF_INET, local_text.c_str(), &local) == 1 && local.s_addr == v4.s_addr;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool host_is_this_machine(std::string_view host) {
  const auto local = network::local_ip::local_ip();
  return host_is_this_machine(host, local ? std::optional<std::string_view>(*local) : std::nullopt);
}

std::expected<std::shared_ptr<const PassthroughPolicy>, std::string>
PassthroughControl::set_passthrough_policy(PassthroughMode mode, const std::vector<std::string>& hosts) {
  auto normalized = normalize_allow_hosts(hosts);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  auto policy = std::make_shared<const PassthroughPolicy>(
      PassthroughPolicy{mode, PassthroughSource::Manual, std::move(*normalized)});
  store_passthrough_policy(policy);
  return policy;
}

void PassthroughControl::store_passthrough_policy(std::shared_ptr<const PassthroughPolicy> policy) {
  log_stored(*policy);
  policy_.store(std::move(policy));
}

void PassthroughControl::apply_scenario_passthrough(const std::optional<ScenarioPassthrough>& declaration) {
  if (declaration) {
    auto normalized = normalize_allow_hosts(declaration->allow_hosts);
    if (!normalized) {
      spdlog::warn("Ignoring the active Scenario's pass-through declaration: {}. Containment is unchanged.",
                   normalized.error());
      return;
    }
    store_passthrough_policy(std::make_shared<const PassthroughPolicy>(
        PassthroughPolicy{declaration->mode, PassthroughSource::Scenario, std::move(*normalized)}));
    return;
  }
  // The check and the swap happen under the writer lock, so a manual setting that lands
  // meanwhile is never replaced by the default.
  auto stored = policy_.update_if([](const PassthroughPolicy& current) -> std::optional<PassthroughPolicy> {
    if (current.source != PassthroughSource::Scenario) return std::nullopt;
    return PassthroughPolicy{};
  });
  if (stored) log_stored(*stored);
}

void PassthroughControl::start_denial_tally() {
  std::lock_guard lock(tally_mu_);
  tally_.emplace();
}

std::optional<PassthroughDenialTally> PassthroughControl::stop_denial_tally() {
  std::lock_guard lock(tally_mu_);
  return std::exchange(tally_, std::nullopt);
}

void PassthroughControl::tally_denial(std::string_view method, std::string_view url) {
  std::lock_guard lock(tally_mu_);
  if (!tally_) return;
  auto key = std::pair{std::string(method), std::string(url)};
  if (auto it = tally_->counts.find(key); it != tally_->counts.end()) {
    ++it->second;
  } else if (tally_->counts.size() < kMaxTalliedDenials) {
    tally_->counts.emplace(std::move(key), 1);
  } else {
    ++tally_->overflow;
  }
}

}  // namespace corvane::state
