#pragma once
// Why an origin's certificate failed the system trust check, as the trust store keeps it.

#include <array>
#include <cstdint>
#include <string>

namespace corvane::state {

using CertFingerprint = std::array<uint8_t, 32>;  // SHA-256 of the end-entity certificate's DER

struct OriginCertProblem {
  CertFingerprint fingerprint{};
  std::string reason;
};

}  // namespace corvane::state
