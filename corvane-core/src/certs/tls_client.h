#pragma once
// The client TLS configurations with which upstream connections open TLS to origins: TLS 1.2 and
// 1.3, the origin's chain checked against a trust source (the operating system's by default) by a
// verifier that records refusals in the connection's UpstreamTlsObserver after the platform
// verifier (platform/platform_verifier.h) refused them, no client certificate,
// and the ALPN list given. The TLS library stays behind the opaque handle.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "certs/upstream_verify.h"
#include "platform/platform_verifier.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

namespace corvane::certs {

// "h2", then "http/1.1".
std::vector<std::string> mitm_server_alpn_protocols();
// "http/1.1" alone.
std::vector<std::string> upstream_client_alpn_protocols_http1_only();

// Which authorities an upstream connection trusts.
struct TrustSource {
  // Empty: the operating system's trust (the library's default verify paths).
  std::string pem_bundle;
  // Set: judges every chain in place of the platform's own verifier.
  std::shared_ptr<const platform::PlatformVerifier> verifier;
  static TrustSource system() { return {}; }
  static TrustSource pem(std::string bundle) { return TrustSource{std::move(bundle), nullptr}; }
  static TrustSource judged_by(std::shared_ptr<const platform::PlatformVerifier> verifier) {
    return TrustSource{{}, std::move(verifier)};
  }
};

// Whether a verify error is about the certificate itself (its issuer, dates, names, signature,
// revocation, use), the only kind an accepted fingerprint lets through. An error of the check's
// own (out of memory, a failed store lookup, an unspecified failure) judged nothing.
bool is_invalid_certificate_error(int code);

class TlsConnector {
 public:
  struct Impl;
  explicit TlsConnector(std::unique_ptr<Impl> impl);
  ~TlsConnector();
  TlsConnector(const TlsConnector&) = delete;
  TlsConnector& operator=(const TlsConnector&) = delete;

  // The configuration, for the connection code that makes TLS objects from it.
  ssl_ctx_st* native() const;
  const std::vector<std::string>& alpn() const;

 private:
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<const TlsConnector> build_tls_connector(std::vector<std::string> alpn,
                                                        const TrustSource& trust = TrustSource::system());

// The process-wide connectors, built on first use and kept to the end of the process.
std::shared_ptr<const TlsConnector> tls_connector();
std::shared_ptr<const TlsConnector> tls_connector_http1_only();

// Installs `observer` on a TLS object made from a connector, for the length of its handshake; the
// TLS object keeps a reference. Null removes it.
void attach_observer(ssl_st* ssl, std::shared_ptr<UpstreamTlsObserver> observer);

}  // namespace corvane::certs
