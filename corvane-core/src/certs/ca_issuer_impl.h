#pragma once
// The inside of a CaIssuer, for the certificate code that signs with it.

#include <string>

#include "certs/manager.h"
#include "certs/openssl_handles.h"

namespace corvane::certs {

struct CaIssuer::Impl {
  X509Ptr cert;          // the CA certificate, presented after the leaves it signs
  X509NamePtr name;      // written as the issuer of what it signs
  std::string name_der;  // the same name encoded
  std::string key_id;    // written as the authority key identifier
  EvpPkeyPtr key;
};

}  // namespace corvane::certs
