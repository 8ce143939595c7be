#pragma once
// Why an origin's certificate failed the system trust check, as the trust store keeps it.

#include "certs/upstream_verify.h"

namespace corvane::state {

using CertFingerprint = certs::Sha256;  // SHA-256 of the end-entity certificate's DER
using certs::OriginCertProblem;

}  // namespace corvane::state
