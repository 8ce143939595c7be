#pragma once
// What the proxy knows of each origin's certificate: the verdict of the last finished upstream
// TLS handshake, kept for 300 s under the network generation it was made in, and the fingerprint
// of a faulty origin certificate a client has accepted.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "certs/upstream_verify.h"

namespace corvane::proxy::upstream {

struct TrustVerdict {
  enum class Kind { Trusted, Untrusted, Undetermined };
  Kind kind = Kind::Undetermined;
  std::shared_ptr<const certs::OriginCertProblem> problem;  // Untrusted only

  static TrustVerdict trusted() { return {Kind::Trusted, nullptr}; }
  static TrustVerdict untrusted(std::shared_ptr<const certs::OriginCertProblem> p) {
    return {Kind::Untrusted, std::move(p)};
  }
  static TrustVerdict undetermined() { return {}; }
};

// An async mutex with one holder: only one trust probe or pre-warm works on an origin at a time.
class ProbeGate {
 public:
  struct State;
  // Frees the gate when dropped.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();

   private:
    std::shared_ptr<State> state_;
  };

  ProbeGate();
  // Waits without a limit; a cancelled wait takes nothing.
  boost::asio::awaitable<Guard> hold();
  // The gate when it is free at this instant.
  std::optional<Guard> try_hold();

 private:
  std::shared_ptr<State> state_;
};

class OriginEntry {
 public:
  explicit OriginEntry(const base::Clock& clock) : clock_(clock) {}

  static constexpr std::chrono::seconds kVerdictLifetime{300};

  // The cached verdict when recorded under `generation` less than 300 whole seconds ago.
  std::optional<TrustVerdict> fresh_verdict(std::uint64_t generation) const;
  // Trusted also clears the accepted fingerprint.
  void record(std::uint64_t generation, TrustVerdict verdict);
  std::optional<certs::Sha256> policy() const;
  void set_policy(std::optional<certs::Sha256> fingerprint);
  ProbeGate& probe_gate() { return gate_; }

 private:
  ProbeGate gate_;
  struct Cached {
    TrustVerdict verdict;
    base::MonoTime at;
    std::uint64_t generation;
  };
  const base::Clock& clock_;
  mutable std::shared_mutex verdict_mu_;
  std::optional<Cached> cached_;
  mutable std::mutex policy_mu_;
  std::optional<certs::Sha256> policy_;
};

// One entry per origin (host lower-cased, port), at most 512: the oldest entry goes first.
class UpstreamTrustStore {
 public:
  explicit UpstreamTrustStore(const base::Clock& clock = base::real_clock()) : clock_(clock) {}
  static constexpr std::size_t kMaxOrigins = 512;

  std::shared_ptr<OriginEntry> entry(std::string_view host, std::uint16_t port);
  std::size_t size() const;

 private:
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<OriginEntry>> entries_;
  std::deque<std::string> order_;
};

}  // namespace corvane::proxy::upstream
