// The SSL-interception host list: canonical entries, adds, removals and lookups.

#include "state/hosts/ssl_hosts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"
#include "state/events.h"

namespace corvane::state {

namespace {

// A canonical target the list cannot hold: no host or application is named so, and a long one
// would be saved, announced and compared against every CONNECT.
std::optional<std::string> target_refusal(std::string_view target, SslTargetType type) {
  if (type == SslTargetType::Application) {
    if (base::count_scalar_values(target) > kMaxSslApplicationNameChars)
      return fmt::format("An application name cannot exceed {} characters", kMaxSslApplicationNameChars);
    if (base::has_control_character(target)) return "An application name cannot contain control characters";
    return std::nullopt;
  }
  if (auto refused = host_length_refusal(target, "An SSL host")) return refused;
  if (base::has_control_character(target)) return "An SSL host cannot contain control characters";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> host_length_refusal(std::string_view host, std::string_view what) {
  if (base::count_scalar_values(host) > kMaxSslHostChars)
    return fmt::format("{} cannot exceed {} characters", what, kMaxSslHostChars);
  for (std::size_t start = 0; start <= host.size();) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    if (base::count_scalar_values(host.substr(start, dot - start)) > kMaxSslHostLabelChars)
      return fmt::format("{} cannot have a label over {} characters", what, kMaxSslHostLabelChars);
    start = dot + 1;
  }
  return std::nullopt;
}

std::expected<SslHost, std::string> canonical_ssl_host(SslHost host) {
  std::string_view target = base::trim_white_space(host.host);
  if (host.target_type == SslTargetType::Host) {
    // Until stable, so "a.com . " ends as "a.com" and canonical targets stay canonical on reload.
    for (std::string_view before; before != target;) {
      before = target;
      target = base::trim_white_space(base::strip_trailing_dots(target));
    }
  }
  if (target.empty()) return std::unexpected(std::string(kSslTargetMissing));
  if (auto refused = target_refusal(target, host.target_type)) return std::unexpected(std::move(*refused));
  std::string canonical(target);
  if (host.target_type == SslTargetType::Host) base::ascii_lowercase_in_place(canonical);
  host.host = std::move(canonical);
  return host;
}

std::string normalize_host_name(std::string_view host) {
  return base::ascii_lowercase(base::strip_trailing_dots(host));
}

bool normalized_host_matches(std::string_view pattern, std::string_view host) {
  if (pattern == host) return true;
  if (pattern.size() < 2 || !pattern.starts_with("*.")) return false;
  const std::string_view dotted = pattern.substr(1);  // ".D"
  return host.ends_with(dotted) || host == dotted.substr(1);
}

std::expected<SslHost, std::string> SslHostList::add(SslHost host) {
  auto canonical = canonical_ssl_host(std::move(host));
  if (!canonical) return canonical;
  std::lock_guard lock(write_mu_);
  if (auto existing = find_for_target(*canonical)) {
    if (existing->enabled || !canonical->enabled) return *existing;
    existing->enabled = true;
    existing->updated_at = canonical->updated_at;
    store(*existing);
    return *existing;
  }
  store(*canonical);
  return canonical;
}

std::expected<bool, std::string> SslHostList::update(SslHost host) {
  auto canonical = canonical_ssl_host(std::move(host));
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  std::lock_guard lock(write_mu_);
  if (!hosts_.contains(canonical->id)) return false;
  if (auto other = find_for_target(*canonical, canonical->id)) {
    return std::unexpected(
        fmt::format("An SSL rule for {} already exists ({}).", canonical->host, other->id));
  }
  store(std::move(*canonical));
  return true;
}

bool SslHostList::remove(std::string_view id) {
  std::lock_guard lock(write_mu_);
  if (!hosts_.remove(id)) return false;
  save_and_announce();
  return true;
}

std::vector<SslHost> SslHostList::all() const {
  std::vector<SslHost> out;
  hosts_.for_each([&](const std::string&, const SslHost& host) { out.push_back(host); });
  return out;
}

std::optional<SslHost> SslHostList::by_id(std::string_view id) const {
  return hosts_.get(id);
}

std::optional<SslHost> SslHostList::find_for_target(const SslHost& target,
                                                    std::optional<std::string_view> exclude) const {
  std::optional<SslHost> found;
  hosts_.for_each_while([&](const std::string& id, const SslHost& host) {
    if (host.target_type != target.target_type || host.host != target.host) return true;
    if (exclude && id == *exclude) return true;
    found = host;
    return false;
  });
  return found;
}

void SslHostList::load(std::vector<SslHost> hosts) {
  std::lock_guard lock(write_mu_);
  hosts_.clear();
  for (auto& host : hosts) {
    std::string id = host.id;
    hosts_.insert_or_assign(std::move(id), std::move(host));
  }
}

SslHostMatch SslHostList::match(std::string_view normalized_host,
                                std::optional<std::string_view> application) const {
  SslHostMatch result = SslHostMatch::None;
  hosts_.for_each_while([&](const std::string&, const SslHost& entry) {
    if (!entry.enabled) return true;
    if (entry.target_type == SslTargetType::Host) {
      if (!normalized_host_matches(entry.host, normalized_host)) return true;
      result = SslHostMatch::Host;
      return false;
    }
    if (application && entry.host == *application) result = SslHostMatch::Application;
    return true;
  });
  return result;
}

void SslHostList::store(SslHost host) {
  std::string id = host.id;
  hosts_.insert_or_assign(std::move(id), std::move(host));
  save_and_announce();
}

void SslHostList::save_and_announce() {
  if (save_) {
    auto hosts = all();
    std::string label = fmt::format("{} SSL hosts", hosts.size());
    save_(std::move(hosts), std::move(label));
  }
  events_.emit_with("tools:ssl-hosts-updated", [this] { return all(); });
}

}  // namespace corvane::state
