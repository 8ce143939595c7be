#pragma once
// What the proxy learned about each origin's own certificate: the latest trust verdict (valid for
// 300 s under the network settings it was learned with), the one refused certificate a client
// chose to accept, and a gate that lets one trust probe per origin run at a time. Memory only,
// bounded to 512 origins evicted in creation order. The application state owns the one store, so
// a client's acceptance and the upstream handshakes' verdicts meet in it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/sharded_map.h"
#include "certs/upstream_verify.h"

namespace corvane::state {

using CertFingerprint = certs::Sha256;  // SHA-256 of the end-entity certificate's DER
using certs::OriginCertProblem;

struct TrustVerdict {
  // Undetermined: no handshake finished, so nothing is known either way.
  enum class Kind { Trusted, Untrusted, Undetermined };
  Kind kind = Kind::Undetermined;
  std::shared_ptr<const OriginCertProblem> problem;  // Untrusted only

  static TrustVerdict trusted() { return {Kind::Trusted, nullptr}; }
  static TrustVerdict untrusted(std::shared_ptr<const OriginCertProblem> problem) {
    return {Kind::Untrusted, std::move(problem)};
  }
  static TrustVerdict undetermined() { return {}; }
};

// A gate with one holder. Waiting is either blocking (hold) or by callback (hold_async), so an
// asynchronous caller can resume on its own executor.
class ProbeGate {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();
    bool holds() const { return gate_ != nullptr; }

   private:
    friend class ProbeGate;
    explicit Guard(ProbeGate* gate) : gate_(gate) {}
    ProbeGate* gate_ = nullptr;
  };

  // Dropping it before the grant withdraws the wait.
  class Waiter {
   public:
    Waiter() = default;
    explicit Waiter(std::shared_ptr<std::atomic<bool>> withdrawn) : withdrawn_(std::move(withdrawn)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) noexcept = default;
    ~Waiter() {
      if (withdrawn_) withdrawn_->store(true);
    }

   private:
    std::shared_ptr<std::atomic<bool>> withdrawn_;
  };

  std::optional<Guard> try_hold();
  Guard hold();
  // Calls `granted` with the guard now when the gate is open, else on the thread that opens it.
  [[nodiscard]] Waiter hold_async(std::function<void(Guard)> granted);

 private:
  void open();

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  struct Queued {
    std::function<void(Guard)> granted;
    std::shared_ptr<std::atomic<bool>> withdrawn;
  };
  std::deque<Queued> async_waiters_;
  std::size_t blocking_waiters_ = 0;
};

class OriginEntry {
 public:
  explicit OriginEntry(const base::Clock& clock) : clock_(clock) {}

  // The remembered verdict when it was learned under `generation` less than 300 s ago.
  std::optional<TrustVerdict> fresh_verdict(uint64_t generation) const;
  // A Trusted verdict also drops a client's acceptance of a refused certificate.
  void record(uint64_t generation, TrustVerdict verdict);
  // The refused certificate a client accepted, which new upstream handshakes let pass.
  std::optional<CertFingerprint> policy() const;
  void set_accepted(const CertFingerprint& fingerprint);
  ProbeGate& probe_gate() { return gate_; }

  static constexpr std::chrono::seconds kVerdictLifetime{300};

 private:
  struct Cached {
    TrustVerdict verdict;
    base::MonoTime recorded_at;
    uint64_t generation;
  };
  const base::Clock& clock_;
  mutable std::shared_mutex verdict_mu_;
  std::optional<Cached> verdict_;
  mutable std::mutex fingerprint_mu_;
  std::optional<CertFingerprint> accepted_;
  ProbeGate gate_;
};

class UpstreamTrustStore {
 public:
  static constexpr std::size_t kMaxOrigins = 512;

  explicit UpstreamTrustStore(const base::Clock& clock = base::real_clock()) : clock_(clock) {}

  // The entry of (host, port), created when absent; the host is keyed with ASCII letters lowered
  // and nothing else changed.
  std::shared_ptr<OriginEntry> entry(std::string_view host, uint16_t port);
  void note_client_accepted(std::string_view host, uint16_t port, const CertFingerprint& fingerprint);
  std::size_t size() const { return origins_.size(); }
  // Forgets every origin, so each is judged afresh (a proxy stop).
  void clear();

 private:
  struct Key {
    std::string host;
    uint16_t port;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return std::hash<std::string>{}(key.host) * 31 + key.port;
    }
  };

  const base::Clock& clock_;
  base::ShardedMap<Key, std::shared_ptr<OriginEntry>, KeyHash, std::equal_to<Key>> origins_;
  std::mutex creation_mu_;  // taken after a creating insert released its shard
  std::deque<Key> creation_order_;
};

}  // namespace corvane::state
