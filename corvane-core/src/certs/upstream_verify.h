#pragma once
// Why an origin's certificate was refused, and the observer that carries a refusal from the
// certificate check inside a TLS handshake to the code that opened the connection. The TLS library
// stays out of this header: a refusal is kept as DER bytes and the library's error code and text.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::certs {

using Sha256 = std::array<std::uint8_t, 32>;

// The verification error of a refused chain.
struct VerifyError {
  enum class Cause {
    UnknownIssuer,  // no trusted authority signed the chain (self-signed or unknown CA)
    Revoked,
    Expired,
    NotYetValid,
    NameMismatch,
    Other,
  };
  Cause cause = Cause::Other;
  int code = 0;      // the TLS library's code
  std::string text;  // the TLS library's description
  bool operator==(const VerifyError&) const = default;
};

// One refusal: the origin's end-entity certificate and the error.
struct RejectedChain {
  std::string leaf_der;
  VerifyError error;
};

// One subject-alternative name: a DNS name as presented, or an address (4 or 16 octets).
struct PresentedName {
  struct Ip {
    std::vector<std::uint8_t> octets;
    bool operator==(const Ip&) const = default;
  };
  std::variant<std::string, Ip> value;

  static PresentedName dns(std::string name) { return PresentedName{std::move(name)}; }
  static PresentedName ip(std::vector<std::uint8_t> octets) { return PresentedName{Ip{std::move(octets)}}; }

  // Whether this name covers `host`: an address only the same address; a DNS name the same name
  // (ASCII case and trailing dots ignored), a leading "*." exactly one leading label.
  bool covers(std::string_view host) const;
  // The DNS name as presented, or the address in standard notation.
  std::string text() const;
  bool operator==(const PresentedName&) const = default;
};

struct OriginCertFault {
  // Absent when some presented name covers the host; otherwise every presented name.
  std::optional<std::vector<PresentedName>> names;
  // (not before, not after), present when the present time lay outside the window.
  std::optional<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
      validity;
  bool untrusted_issuer = false;
};

// Immutable once made; shared between the origin's trust entry and its readers.
struct OriginCertProblem {
  std::string detail;
  OriginCertFault fault;
  Sha256 fingerprint{};

  // "the certificate {parts} ({detail})", the parts joined with ", and ".
  std::string summary(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// Explains a refusal for the host the connection was for. Never fails: a leaf that does not parse
// is described as not signed by a trusted authority.
OriginCertProblem classify(std::string_view host, const RejectedChain& chain,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// SHA-256 of bytes.
Sha256 sha256(std::string_view bytes);

// An instant as "2024-03-01 9:05:00.0 +00:00:00".
std::string format_cert_time(std::chrono::system_clock::time_point when);

// One per TLS connection attempt. The verifier finds it through the connection's TLS object and
// records the latest refusal; a leaf whose fingerprint equals `accepted` is let through (a client
// already accepted that very certificate), and its refusal stays recorded.
class UpstreamTlsObserver {
 public:
  explicit UpstreamTlsObserver(std::optional<Sha256> accepted = std::nullopt) : accepted_(accepted) {}
  static std::shared_ptr<UpstreamTlsObserver> create(std::optional<Sha256> accepted = std::nullopt) {
    return std::make_shared<UpstreamTlsObserver>(accepted);
  }

  const std::optional<Sha256>& accepted_fingerprint() const { return accepted_; }
  void record(RejectedChain chain) {
    std::lock_guard lock(mu_);
    rejection_ = std::move(chain);
  }
  std::optional<RejectedChain> take_rejection() {
    std::lock_guard lock(mu_);
    return std::exchange(rejection_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<RejectedChain> rejection_;
  const std::optional<Sha256> accepted_;
};

}  // namespace corvane::certs
