#include "base/ascii.h"
#include "proxy/upstream/trust.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "http/headers.h"

namespace corvane::proxy::upstream {

struct ProbeGate::State {
  std::mutex mu;
  bool held = false;
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::vector<std::weak_ptr<Wake>> waiters;

  void release() {
    std::vector<std::weak_ptr<Wake>> woken;
    {
      std::lock_guard lock(mu);
      held = false;
      woken.swap(waiters);
    }
    // Every waiter looks again; one takes the gate, the others wait anew.
    for (auto& weak : woken)
      if (auto wake = weak.lock()) wake->try_send(boost::system::error_code());
  }
};

ProbeGate::Guard::~Guard() {
  if (state_) state_->release();
}

ProbeGate::ProbeGate() : state_(std::make_shared<State>()) {}

std::optional<ProbeGate::Guard> ProbeGate::try_hold() {
  std::lock_guard lock(state_->mu);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

boost::asio::awaitable<ProbeGate::Guard> ProbeGate::hold() {
  auto wake = std::make_shared<State::Wake>(co_await boost::asio::this_coro::executor, 1);
  while (true) {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->held) {
        state_->held = true;
        co_return Guard(state_);
      }
      state_->waiters.push_back(wake);
    }
    auto [ec] = co_await wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A cancelled wait ends the waiter; it holds nothing.
    if (ec) throw boost::system::system_error(ec);
  }
}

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
  auto key = fmt::format("{}:{}", base::ascii_lowercase(host), port);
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
