// The platform verifier's Linux form and its recording fake.

#include "platform/platform_verifier.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "certs/x509.h"

namespace corvane::platform {

int StoreVerifier::verify(X509_STORE_CTX* store) const {
  return X509_verify_cert(store) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(store);
}

int RecordingPlatformVerifier::verify(X509_STORE_CTX* store) const {
  Asked asked;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) asked.leaf_der = certs::x509::cert_der(leaf).value_or("");
  if (const char* host = X509_VERIFY_PARAM_get0_host(X509_STORE_CTX_get0_param(store), 0)) asked.host = host;
  std::lock_guard lock(mu_);
  asked_.push_back(std::move(asked));
  return verdict_;
}

std::vector<RecordingPlatformVerifier::Asked> RecordingPlatformVerifier::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

}  // namespace corvane::platform
