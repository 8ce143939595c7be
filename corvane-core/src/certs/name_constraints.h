#pragma once
// The DNS names a CA's name-constraints extension permits, as the front end shows them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certs/error.h"

namespace corvane::certs {

struct CaNameConstraints {
  // The permitted DNS subtrees in certificate order, trailing dots removed and ASCII letters
  // lower-cased; other kinds of subtree are left out.
  std::vector<std::string> permitted_dns_names;

  // Nothing when the certificate has no name-constraints extension. A certificate that does not
  // parse, or an extension that does not, is an error.
  static std::expected<std::optional<CaNameConstraints>, Error> read(std::string_view cert_der);
};

}  // namespace corvane::certs
