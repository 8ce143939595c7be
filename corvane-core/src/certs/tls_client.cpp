// The client TLS configurations with which upstream connections open TLS to origins.

#include "certs/tls_client.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

#include "certs/x509.h"
#include "spdlog/spdlog.h"

namespace corvane::certs {

namespace {

// The server-certificate verifier of both connectors: the platform verifier judges the chain; a
// refusal is recorded in the handshaking connection's observer, and a refused leaf whose
// fingerprint the observer accepts is let through when the refusal was about the certificate.
class RecordingVerifier {
 public:
  explicit RecordingVerifier(std::shared_ptr<const platform::PlatformVerifier> platform)
      : platform_(std::move(platform)) {}
  int verify(X509_STORE_CTX* store) const;

 private:
  std::shared_ptr<const platform::PlatformVerifier> platform_;
};

}  // namespace

struct TlsConnector::Impl {
  SSL_CTX* ctx = nullptr;
  std::vector<std::string> alpn;
  std::unique_ptr<RecordingVerifier> verifier;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

void free_observer(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<UpstreamTlsObserver>*>(ptr);
}

// The slot of a TLS object that holds the observer of its handshake in progress; empty outside it.
int observer_index() {
  static const int UPSTREAM_TLS_OBSERVER = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_observer);
  return UPSTREAM_TLS_OBSERVER;
}

VerifyError::Cause cause_of(int code) {
  using Cause = VerifyError::Cause;
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Cause::UnknownIssuer;
    case X509_V_ERR_CERT_REVOKED:
      return Cause::Revoked;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Cause::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Cause::NotYetValid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Cause::NameMismatch;
    default:
      return Cause::Other;
  }
}

int RecordingVerifier::verify(X509_STORE_CTX* store) const {
  const int code = platform_->verify(store);
  if (code == X509_V_OK) return 1;
  const auto refuse = [&] {
    X509_STORE_CTX_set_error(store, code);
    return 0;
  };
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return refuse();
  auto* holder = static_cast<std::shared_ptr<UpstreamTlsObserver>*>(SSL_get_ex_data(ssl, observer_index()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!holder || !*holder || !leaf) return refuse();
  std::string leaf_der = x509::cert_der(leaf).value_or("");
  if (leaf_der.empty()) return refuse();
  const auto& observer = *holder;
  const bool accepted = observer->accepted_fingerprint() && is_invalid_certificate_error(code) &&
                        sha256(leaf_der) == *observer->accepted_fingerprint();
  observer->record(RejectedChain{std::move(leaf_der),
                                 VerifyError{cause_of(code), code, X509_verify_cert_error_string(code)}});
  if (!accepted) return refuse();
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

int verify_with(X509_STORE_CTX* store, void* verifier) {
  return static_cast<const RecordingVerifier*>(verifier)->verify(store);
}

void load_trust(SSL_CTX* ctx, const TrustSource& trust) {
  if (trust.pem_bundle.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) spdlog::warn("Failed to load the system trust store");
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(trust.pem_bundle.data(), static_cast<int>(trust.pem_bundle.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
}

std::string wire_alpn(const std::vector<std::string>& protocols) {
  std::string out;
  for (const auto& p : protocols) {
    out.push_back(static_cast<char>(p.size()));
    out.append(p);
  }
  return out;
}

}  // namespace

bool is_invalid_certificate_error(int code) {
  return code != X509_V_OK && code != X509_V_ERR_UNSPECIFIED && code != X509_V_ERR_OUT_OF_MEM &&
         code != X509_V_ERR_STORE_LOOKUP;
}

std::vector<std::string> mitm_server_alpn_protocols() {
  return {"h2", "http/1.1"};
}

std::vector<std::string> upstream_client_alpn_protocols_http1_only() {
  return {"http/1.1"};
}

TlsConnector::TlsConnector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConnector::~TlsConnector() = default;
ssl_ctx_st* TlsConnector::native() const {
  return impl_->ctx;
}
const std::vector<std::string>& TlsConnector::alpn() const {
  return impl_->alpn;
}

std::shared_ptr<const TlsConnector> build_tls_connector(std::vector<std::string> alpn,
                                                        const TrustSource& trust) {
  auto impl = std::make_unique<TlsConnector::Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  // Without a context nothing upstream can work; this only fails when memory is exhausted.
  if (!impl->ctx) std::abort();
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  if (!trust.verifier) load_trust(impl->ctx, trust);
  impl->verifier = std::make_unique<RecordingVerifier>(
      trust.verifier ? trust.verifier : std::make_shared<const platform::StoreVerifier>());
  SSL_CTX_set_cert_verify_callback(impl->ctx, verify_with, impl->verifier.get());
  auto wire = wire_alpn(alpn);
  SSL_CTX_set_alpn_protos(impl->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  SSL_CTX_set_mode(impl->ctx, SSL_MODE_RELEASE_BUFFERS);
  impl->alpn = std::move(alpn);
  (void)observer_index();
  return std::make_shared<const TlsConnector>(std::move(impl));
}

std::shared_ptr<const TlsConnector> tls_connector() {
  static const auto TLS_CONNECTOR = build_tls_connector(mitm_server_alpn_protocols());
  return TLS_CONNECTOR;
}

std::shared_ptr<const TlsConnector> tls_connector_http1_only() {
  static const auto TLS_CONNECTOR_HTTP1_ONLY =
      build_tls_connector(upstream_client_alpn_protocols_http1_only());
  return TLS_CONNECTOR_HTTP1_ONLY;
}

void attach_observer(ssl_st* ssl, std::shared_ptr<UpstreamTlsObserver> observer) {
  const int index = observer_index();
  delete static_cast<std::shared_ptr<UpstreamTlsObserver>*>(SSL_get_ex_data(ssl, index));
  SSL_set_ex_data(ssl, index,
                  observer ? new std::shared_ptr<UpstreamTlsObserver>(std::move(observer)) : nullptr);
}

}  // namespace corvane::certs
