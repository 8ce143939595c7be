// The trust verdicts learned about origins' certificates, and the refused certificate kept per origin.

#include "state/hosts/upstream_trust.h"

#include "base/ascii.h"

namespace corvane::state {

ProbeGate::Guard& ProbeGate::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void ProbeGate::Guard::release() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->open();
}

std::optional<ProbeGate::Guard> ProbeGate::try_hold() {
  std::lock_guard lock(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

ProbeGate::Guard ProbeGate::hold() {
  std::unique_lock lock(mu_);
  ++blocking_waiters_;
  cv_.wait(lock, [&] { return !held_; });
  --blocking_waiters_;
  held_ = true;
  return Guard(this);
}

ProbeGate::Waiter ProbeGate::hold_async(std::function<void(Guard)> granted) {
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    if (held_) {
      async_waiters_.push_back({std::move(granted), withdrawn});
      return Waiter(std::move(withdrawn));
    }
    held_ = true;
  }
  granted(Guard(this));
  return Waiter(std::move(withdrawn));
}

void ProbeGate::open() {
  std::unique_lock lock(mu_);
  // Hand the gate straight to the next asynchronous waiter that still wants it, so it never
  // looks open in between; blocking waiters take it when none is left.
  while (!async_waiters_.empty()) {
    Queued next = std::move(async_waiters_.front());
    async_waiters_.pop_front();
    if (next.withdrawn->load()) continue;
    lock.unlock();
    next.granted(Guard(this));
    return;
  }
  held_ = false;
  const bool wake = blocking_waiters_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
}

std::optional<TrustVerdict> OriginEntry::fresh_verdict(uint64_t generation) const {
  std::shared_lock lock(verdict_mu_);
  if (!verdict_ || verdict_->generation != generation) return std::nullopt;
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic_now() - verdict_->recorded_at);
  if (age >= kVerdictLifetime) return std::nullopt;
  return verdict_->verdict;
}

void OriginEntry::record(uint64_t generation, TrustVerdict verdict) {
  if (verdict.kind == TrustVerdict::Kind::Trusted) {
    std::lock_guard lock(fingerprint_mu_);
    accepted_.reset();
  }
  const base::MonoTime now = clock_.monotonic_now();
  std::unique_lock lock(verdict_mu_);
  verdict_ = Cached{std::move(verdict), now, generation};
}

std::optional<CertFingerprint> OriginEntry::policy() const {
  std::lock_guard lock(fingerprint_mu_);
  return accepted_;
}

void OriginEntry::set_accepted(const CertFingerprint& fingerprint) {
  std::lock_guard lock(fingerprint_mu_);
  accepted_ = fingerprint;
}

std::shared_ptr<OriginEntry> UpstreamTrustStore::entry(std::string_view host, uint16_t port) {
  Key key{base::ascii_lowercase(host), port};
  auto [found, created] =
      origins_.get_or_insert_with(key, [this] { return std::make_shared<OriginEntry>(clock_); });
  if (!created) return found;
  std::lock_guard lock(creation_mu_);
  creation_order_.push_back(std::move(key));
  if (creation_order_.size() > kMaxOrigins) {
    origins_.remove(creation_order_.front());
    creation_order_.pop_front();
  }
  return found;
}

void UpstreamTrustStore::clear() {
  std::lock_guard lock(creation_mu_);
  origins_.clear();
  creation_order_.clear();
}

void UpstreamTrustStore::note_client_accepted(std::string_view host, uint16_t port,
                                              const CertFingerprint& fingerprint) {
  entry(host, port)->set_accepted(fingerprint);
}

}  // namespace corvane::state
