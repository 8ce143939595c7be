// The DNS names a CA's name-constraints extension permits, as the front end shows them.

#include "certs/name_constraints.h"

#include <fmt/format.h>

#include "certs/x509.h"

namespace corvane::certs {

std::expected<std::optional<CaNameConstraints>, Error> CaNameConstraints::read(std::string_view cert_der) {
  auto cert = x509::parse_cert(cert_der);
  if (!cert)
    return std::unexpected(
        Error{fmt::format("The CA certificate cannot be parsed: {}", cert.error().message)});
  int critical = 0;
  std::unique_ptr<NAME_CONSTRAINTS, OpenSslFree<&NAME_CONSTRAINTS_free>> constraints(
      static_cast<NAME_CONSTRAINTS*>(
          X509_get_ext_d2i(cert->get(), NID_name_constraints, &critical, nullptr)));
  if (!constraints) {
    // -1: no such extension; -2: more than one; otherwise the one there did not decode.
    if (critical == -1) return std::nullopt;
    const std::string why = critical == -2 ? std::string("the extension appears more than once")
                                           : x509::library_errors("invalid encoding");
    return std::unexpected(Error{fmt::format("The CA's name constraints cannot be parsed: {}", why)});
  }
  CaNameConstraints out;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
    const GENERAL_SUBTREE* subtree = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i);
    if (!subtree->base || subtree->base->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = subtree->base->d.dNSName;
    std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
    while (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.permitted_dns_names.push_back(std::move(name));
  }
  return out;
}

}  // namespace corvane::certs
