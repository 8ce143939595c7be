// Why an origin's certificate was refused, and the observer that carries a refusal from the certificate check
// inside a TLS handshake to the code that opened the connection.

#include "certs/upstream_verify.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <ctime>
#include <memory>

namespace corvane::certs {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::optional<std::vector<std::uint8_t>> parse_ip(std::string_view host) {
  std::string text(host);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1)
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1)
    return std::vector<std::uint8_t>(buf.begin(), buf.end());
  return std::nullopt;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

std::optional<std::chrono::system_clock::time_point> asn1_time(const ASN1_TIME* t) {
  if (!t) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::vector<PresentedName> presented_names(X509* cert) {
  std::vector<PresentedName> out;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      out.push_back(PresentedName::dns(
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      int len = ASN1_STRING_length(s);
      if (len != 4 && len != 16) continue;
      const unsigned char* p = ASN1_STRING_get0_data(s);
      out.push_back(PresentedName::ip(std::vector<std::uint8_t>(p, p + len)));
    }
  }
  return out;
}

bool self_issued(X509* cert) {
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (!issuer || !subject || X509_NAME_cmp(issuer, subject) != 0) return false;
  const unsigned char* a = nullptr;
  const unsigned char* b = nullptr;
  std::size_t la = 0, lb = 0;
  if (X509_NAME_get0_der(issuer, &a, &la) != 1 || X509_NAME_get0_der(subject, &b, &lb) != 1) return false;
  return la == lb && std::equal(a, a + la, b);
}

}  // namespace

bool PresentedName::covers(std::string_view host) const {
  if (const auto* ip = std::get_if<Ip>(&value)) {
    auto parsed = parse_ip(host);
    return parsed && *parsed == ip->octets;
  }
  std::string_view name = trim_trailing_dots(std::get<std::string>(value));
  std::string_view h = trim_trailing_dots(host);
  if (name.size() >= 2 && name.starts_with("*.")) {
    auto dot = h.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return iequals_ascii(h.substr(dot + 1), name.substr(2));
  }
  return iequals_ascii(name, h);
}

std::string PresentedName::text() const {
  if (const auto* dns = std::get_if<std::string>(&value)) return *dns;
  const auto& octets = std::get<Ip>(value).octets;
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(octets.size() == 4 ? AF_INET : AF_INET6, octets.data(), buf, sizeof buf);
  return buf;
}

Sha256 sha256(std::string_view bytes) {
  Sha256 out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string format_cert_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = floor<seconds>(when);
  auto nanos = duration_cast<nanoseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The fraction keeps at least one digit and drops trailing zeros.
  std::string frac = fmt::format("{:09d}", nanos);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  return fmt::format("{:04d}-{:02d}-{:02d} {}:{:02d}:{:02d}.{} +00:00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

OriginCertProblem classify(std::string_view host, const RejectedChain& chain,
                           std::chrono::system_clock::time_point now) {
  OriginCertProblem problem;
  problem.detail = chain.error.text;
  problem.fingerprint = sha256(chain.leaf_der);
  const auto* p = reinterpret_cast<const unsigned char*>(chain.leaf_der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(chain.leaf_der.size())));
  if (!cert) {
    problem.fault.untrusted_issuer = true;
    return problem;
  }
  auto names = presented_names(cert.get());
  bool covered =
      std::any_of(names.begin(), names.end(), [&](const PresentedName& n) { return n.covers(host); });
  if (!covered) problem.fault.names = std::move(names);
  auto not_before = asn1_time(X509_get0_notBefore(cert.get()));
  auto not_after = asn1_time(X509_get0_notAfter(cert.get()));
  if (not_before && not_after && (now < *not_before || now > *not_after))
    problem.fault.validity = std::make_pair(*not_before, *not_after);
  using Cause = VerifyError::Cause;
  if (chain.error.cause == Cause::UnknownIssuer || chain.error.cause == Cause::Revoked) {
    problem.fault.untrusted_issuer = true;
  } else if (self_issued(cert.get())) {
    problem.fault.untrusted_issuer = true;
  } else {
    problem.fault.untrusted_issuer = !problem.fault.names && !problem.fault.validity;
  }
  return problem;
}

std::string OriginCertProblem::summary(std::chrono::system_clock::time_point now) const {
  std::vector<std::string> parts;
  if (fault.names) parts.emplace_back("does not cover this hostname");
  if (fault.validity) {
    if (now < fault.validity->first)
      parts.push_back("is not valid until " + format_cert_time(fault.validity->first));
    else
      parts.push_back("expired on " + format_cert_time(fault.validity->second));
  }
  if (fault.untrusted_issuer) parts.emplace_back("is not signed by a trusted authority");
  return fmt::format("the certificate {} ({})", fmt::join(parts, ", and "), detail);
}

}  // namespace corvane::certs
