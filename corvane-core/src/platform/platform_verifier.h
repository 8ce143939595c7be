#pragma once
// The platform verifier: what judges the certificate chain an origin presents, once per handshake,
// as the operating system would. macOS evaluates it with the Security framework's trust evaluation;
// the Linux form is OpenSSL's own chain check against the connection's store (the system's roots,
// or the roots the connector was given); tests hand the connectors a recording fake. The
// connectors' recording verifier asks it first and keeps a refusal in the handshaking connection's
// observer. The TLS library stays behind a forward declaration.

#include <mutex>
#include <string>
#include <vector>

struct x509_store_ctx_st;

namespace corvane::platform {

class PlatformVerifier {
 public:
  virtual ~PlatformVerifier() = default;
  // X509_V_OK when the chain in `store` (the leaf, the intermediates the origin sent, and the
  // connection's name in the store's parameters) is trusted; otherwise the X509_V_ERR code.
  virtual int verify(x509_store_ctx_st* store) const = 0;
};

// The Linux form: the chain checked by OpenSSL against the store, as it would be without a
// verification callback.
class StoreVerifier final : public PlatformVerifier {
 public:
  int verify(x509_store_ctx_st* store) const override;
};

// For tests: answers every chain with `verdict` and remembers the leaves and names it was asked for.
class RecordingPlatformVerifier final : public PlatformVerifier {
 public:
  explicit RecordingPlatformVerifier(int verdict) : verdict_(verdict) {}
  int verify(x509_store_ctx_st* store) const override;
  struct Asked {
    std::string leaf_der;
    std::string host;  // empty when the name is an address
  };
  std::vector<Asked> asked() const;

 private:
  const int verdict_;
  mutable std::mutex mu_;
  mutable std::vector<Asked> asked_;
};

}  // namespace corvane::platform
