#include "proxy/upstream/trust.h"

#include <fmt/format.h>

#include "proxy/headers.h"

namespace corvane::proxy::upstream {

std::optional<TrustVerdict> OriginEntry::fresh_verdict(std::uint64_t generation) const {
  std::shared_lock lock(verdict_mu_);
  if (!cached_ || cached_->generation != generation) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic_now() - cached_->at);
  if (age >= kVerdictLifetime) return std::nullopt;
  return cached_->verdict;
}

void OriginEntry::record(std::uint64_t generation, TrustVerdict verdict) {
  if (verdict.kind == TrustVerdict::Kind::Trusted) set_policy(std::nullopt);
  std::unique_lock lock(verdict_mu_);
  cached_ = Cached{std::move(verdict), clock_.monotonic_now(), generation};
}

std::optional<certs::Sha256> OriginEntry::policy() const {
  std::lock_guard lock(policy_mu_);
  return policy_;
}

void OriginEntry::set_policy(std::optional<certs::Sha256> fingerprint) {
  std::lock_guard lock(policy_mu_);
  policy_ = fingerprint;
}

std::shared_ptr<OriginEntry> UpstreamTrustStore::entry(std::string_view host, std::uint16_t port) {
  auto key = fmt::format("{}:{}", to_lower_ascii(host), port);
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  auto made = std::make_shared<OriginEntry>(clock_);
  entries_.emplace(key, made);
  order_.push_back(std::move(key));
  if (order_.size() > kMaxOrigins) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  return made;
}

std::size_t UpstreamTrustStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace corvane::proxy::upstream
