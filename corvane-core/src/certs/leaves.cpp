// Leaf certificates, their TLS server configurations and the leaf cache of a CertificateManager.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <span>

#include "base/unicode.h"
#include "certs/ca_issuer_impl.h"
#include "certs/manager.h"
#include "certs/tls_client.h"
#include "certs/x509.h"

namespace corvane::certs {

namespace fs = std::filesystem;
using Time = std::chrono::system_clock::time_point;

namespace leaf_detail {
namespace {

constexpr std::size_t kMaxCommonName = 64;
constexpr std::size_t kMaxCopiedNames = 8;
constexpr std::chrono::seconds kLeafLifetime{86'400};
constexpr std::chrono::seconds kLeafRenewal{43'200};
constexpr std::chrono::seconds kUntrustedLifetime{2'592'000};
constexpr std::chrono::seconds kUntrustedRenewal{1'296'000};
constexpr std::chrono::hours kBackdate{48};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::vector<std::uint8_t>> parse_address(std::string_view text) {
  const std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1)
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1)
    return std::vector<std::uint8_t>(buf.begin(), buf.end());
  return std::nullopt;
}

// The ALPN list in wire form: each protocol behind its length byte.
const std::string& server_alpn_wire() {
  static const std::string wire = [] {
    std::string out;
    for (const auto& p : mitm_server_alpn_protocols()) {
      out.push_back(static_cast<char>(p.size()));
      out.append(p);
    }
    return out;
  }();
  return wire;
}

// Our preference wins: the first of our protocols that the client offers.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  if (inlen == 0) return SSL_TLSEXT_ERR_NOACK;
  const std::string& ours = server_alpn_wire();
  for (std::size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    const std::string_view wanted(ours.data() + i + 1, static_cast<unsigned char>(ours[i]));
    for (unsigned int j = 0; j < inlen; j += 1u + in[j]) {
      const unsigned len = in[j];
      if (j + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + j + 1), len) == wanted) {
        *out = in + j + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  // The library answers this with a fatal no_application_protocol alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::expected<void, Error> add_alt_names(X509* cert, const std::vector<PresentedName>& names) {
  if (names.empty()) return {};
  GeneralNamesPtr list(sk_GENERAL_NAME_new_null());
  if (!list) return std::unexpected(x509::library_error("Failed to build the subject alternative names"));
  for (const PresentedName& name : names) {
    std::unique_ptr<GENERAL_NAME, OpenSslFree<&GENERAL_NAME_free>> entry(GENERAL_NAME_new());
    if (!entry) return std::unexpected(x509::library_error("Failed to build the subject alternative names"));
    int type = GEN_DNS;
    Asn1OctetStringPtr value;
    if (const auto* dns = std::get_if<std::string>(&name.value)) {
      value.reset(ASN1_IA5STRING_new());
      if (!value || ASN1_STRING_set(value.get(), dns->data(), static_cast<int>(dns->size())) != 1)
        return std::unexpected(x509::library_error("Failed to build the subject alternative names"));
    } else {
      const auto& octets = std::get<PresentedName::Ip>(name.value).octets;
      type = GEN_IPADD;
      value.reset(ASN1_OCTET_STRING_new());
      if (!value || ASN1_OCTET_STRING_set(value.get(), octets.data(), static_cast<int>(octets.size())) != 1)
        return std::unexpected(x509::library_error("Failed to build the subject alternative names"));
    }
    GENERAL_NAME_set0_value(entry.get(), type, value.release());
    if (sk_GENERAL_NAME_push(list.get(), entry.get()) <= 0)
      return std::unexpected(x509::library_error("Failed to build the subject alternative names"));
    entry.release();
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_APPEND) != 1)
    return std::unexpected(x509::library_error("Failed to add the subjectAltName extension"));
  return {};
}

std::string hex_lower(const Sha256& bytes) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string untrusted_key(std::string_view host, const OriginCertProblem& problem) {
  using namespace std::chrono;
  const OriginCertFault& fault = problem.fault;
  std::string names;
  if (fault.names) {
    const std::size_t count = std::min(fault.names->size(), kMaxCopiedNames);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) names.push_back(',');
      names += (*fault.names)[i].text();
    }
  }
  std::string times;
  if (fault.validity)
    times = fmt::format("{}:{}", floor<seconds>(fault.validity->first).time_since_epoch().count(),
                        floor<seconds>(fault.validity->second).time_since_epoch().count());
  return fmt::format("{}\x01issuer={}|names={}|time={}|origin={}", host, fault.untrusted_issuer ? "1" : "0",
                     names, times, hex_lower(problem.fingerprint));
}

}  // namespace
}  // namespace leaf_detail

using namespace leaf_detail;

// --- TLS server configuration ----------------------------------------------------------------------

struct ServerTlsConfig::Impl {
  SslCtxPtr ctx;
  std::vector<std::string> chain;
};

ServerTlsConfig::ServerTlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerTlsConfig::~ServerTlsConfig() = default;
ssl_ctx_st* ServerTlsConfig::native() const {
  return impl_->ctx.get();
}
const std::vector<std::string>& ServerTlsConfig::chain() const {
  return impl_->chain;
}

CachedConfig CachedConfig::renewing(ServerTlsConfigPtr config, Time now, std::chrono::seconds renew_after) {
  return CachedConfig{Window{now - kBackdate, now + renew_after}, std::move(config)};
}

namespace manager {

namespace {

// `chain` holds the leaf and the certificates presented after it, `chain_der` the same as DER.
std::expected<ServerTlsConfigPtr, Error> make_config(std::span<X509* const> chain, EVP_PKEY* leaf_key,
                                                     std::vector<std::string> chain_der) {
  const auto failed = [](std::string_view what) {
    return std::unexpected(
        x509::library_error(fmt::format("Failed to build the TLS server configuration: {}", what)));
  };
  if (chain.empty())
    return std::unexpected(Error{"Failed to build the TLS server configuration: no certificate"});
  auto impl = std::make_unique<ServerTlsConfig::Impl>();
  impl->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx) return failed("no context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // TLS 1.2 offers what TLS 1.3 does: forward-secret AEAD suites, no CBC and no SHA-1 MAC. Both key
  // types are named so the list holds whatever key the leaf has.
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    return failed("the cipher list was refused");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate(ctx, chain[0]) != 1) return failed("the certificate was refused");
  for (X509* extra : chain.subspan(1))
    if (SSL_CTX_add1_chain_cert(ctx, extra) != 1) return failed("a chain certificate was refused");
  // The library refuses a key that does not match the certificate.
  if (SSL_CTX_use_PrivateKey(ctx, leaf_key) != 1) return failed("the key was refused");
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  impl->chain = std::move(chain_der);
  return std::make_shared<const ServerTlsConfig>(std::move(impl));
}

struct LeafCert {
  X509Ptr cert;
  EvpPkeyPtr key;
};

std::expected<LeafCert, Error> build_leaf(const LeafParams& params, const CaIssuer& issuer);

// Signs a leaf and builds its configuration, presenting `issuer`'s certificate after it when asked.
std::expected<ServerTlsConfigPtr, Error> leaf_config(const LeafParams& params, const CaIssuer& issuer,
                                                     bool present_issuer) {
  auto leaf = build_leaf(params, issuer);
  if (!leaf) return std::unexpected(leaf.error());
  auto der = x509::cert_der(leaf->cert.get());
  if (!der) return std::unexpected(der.error());
  std::vector<X509*> chain{leaf->cert.get()};
  std::vector<std::string> chain_der{std::move(*der)};
  if (present_issuer) {
    chain.push_back(issuer.impl().cert.get());
    auto issuer_der = x509::cert_der(issuer.impl().cert.get());
    if (!issuer_der) return std::unexpected(issuer_der.error());
    chain_der.push_back(std::move(*issuer_der));
  }
  return make_config(chain, leaf->key.get(), std::move(chain_der));
}

}  // namespace

std::expected<ServerTlsConfigPtr, Error> build_server_tls_config(std::vector<std::string> chain_der,
                                                                 evp_pkey_st* leaf_key) {
  std::vector<X509Ptr> parsed;
  std::vector<X509*> chain;
  for (const auto& der : chain_der) {
    auto cert = x509::parse_cert(der);
    if (!cert)
      return std::unexpected(cert.error().with_context("Failed to build the TLS server configuration"));
    chain.push_back(cert->get());
    parsed.push_back(std::move(*cert));
  }
  return make_config(chain, leaf_key, std::move(chain_der));
}

// --- Leaves -----------------------------------------------------------------------------------------

std::expected<PresentedName, Error> host_alt_name(std::string_view host) {
  std::string_view bare = host;
  if (bare.size() > 1 && bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  if (auto address = parse_address(bare)) return PresentedName::ip(std::move(*address));
  if (!is_ascii(host))
    return std::unexpected(
        Error{fmt::format("Cannot make a certificate for {:?}: a DNS name must be an IA5 (ASCII) string",
                          base::decode_utf8_lossy(host).text())});
  return PresentedName::dns(std::string(host));
}

LeafParams leaf_params(std::optional<std::string_view> common_name) {
  LeafParams params;
  if (common_name && base::count_scalar_values(*common_name) <= kMaxCommonName)
    params.common_name = base::decode_utf8_lossy(*common_name).to_string();
  return params;
}

namespace {

std::expected<LeafCert, Error> build_leaf(const LeafParams& params, const CaIssuer& issuer) {
  auto key = x509::generate_p256();
  if (!key) return std::unexpected(key.error());
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(x509::library_error("Failed to build the certificate"));
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  if (X509_set_pubkey(c, key->get()) != 1)
    return std::unexpected(x509::library_error("Failed to build the certificate"));
  // From the public key info just set, which is already encoded.
  auto id = x509::key_identifier(c);
  if (!id) return std::unexpected(id.error());
  auto serial = x509::serial_from_bytes(*id);
  if (!serial) return std::unexpected(serial.error());
  if (X509_set_serialNumber(c, serial->get()) != 1)
    return std::unexpected(x509::library_error("Failed to build the certificate"));
  X509_NAME* subject = X509_get_subject_name(c);
  if (params.common_name) {
    if (auto r = x509::add_utf8_entry(subject, NID_commonName, *params.common_name); !r)
      return std::unexpected(r.error());
  }
  if (auto r = x509::add_utf8_entry(subject, NID_organizationName, "Corvane"); !r)
    return std::unexpected(r.error());
  if (X509_set_issuer_name(c, issuer.impl().name.get()) != 1)
    return std::unexpected(x509::library_error("Failed to build the certificate"));
  if (auto r = x509::set_time(X509_getm_notBefore(c), params.not_before); !r)
    return std::unexpected(r.error());
  if (auto r = x509::set_time(X509_getm_notAfter(c), params.not_after); !r) return std::unexpected(r.error());
  if (auto r = x509::add_authority_key_identifier(c, issuer.key_identifier()); !r)
    return std::unexpected(r.error());
  if (auto r = add_alt_names(c, params.alt_names); !r) return std::unexpected(r.error());
  if (auto r = x509::add_config_extension(c, NID_key_usage, "critical,digitalSignature"); !r)
    return std::unexpected(r.error());
  if (auto r = x509::add_config_extension(c, NID_ext_key_usage, "serverAuth"); !r)
    return std::unexpected(r.error());
  if (auto r = x509::add_end_entity_basic_constraints(c); !r) return std::unexpected(r.error());
  if (auto r = x509::add_subject_key_identifier(c, *id); !r) return std::unexpected(r.error());
  if (auto r = x509::sign(c, issuer.key()); !r) return std::unexpected(r.error());
  return LeafCert{std::move(cert), std::move(*key)};
}

}  // namespace

std::expected<SignedLeaf, Error> sign_leaf(const LeafParams& params, const CaIssuer& issuer) {
  auto leaf = build_leaf(params, issuer);
  if (!leaf) return std::unexpected(leaf.error());
  auto der = x509::cert_der(leaf->cert.get());
  if (!der) return std::unexpected(der.error());
  return SignedLeaf{std::move(*der), adopt_key(leaf->key.release())};
}

}  // namespace manager

// --- The cache --------------------------------------------------------------------------------------

std::expected<ServerTlsConfigPtr, Error> CertificateManager::get_server_config(std::string_view host) const {
  const Time now = clock_.wall_now();
  if (std::optional<ServerTlsConfigPtr> hit; leaf_cache_.read(host, [&](const CachedConfig& entry) {
        if (entry.usable_at(now)) hit = entry.config;
      }) && hit)
    return std::move(*hit);

  LeafParams params = manager::leaf_params(host);
  auto alt = manager::host_alt_name(host);
  if (!alt) return std::unexpected(alt.error());
  params.alt_names.push_back(std::move(*alt));
  // In whole seconds, which reach the CA's bounds however far they lie.
  const x509::Time at = std::chrono::floor<std::chrono::seconds>(now);
  params.not_before = std::max(at - kBackdate, ca_not_before_);
  params.not_after = std::min(at + kLeafLifetime, ca_not_after_);
  if (params.not_after <= params.not_before)
    return std::unexpected(
        Error{fmt::format("Cannot sign a certificate for {}: the CA is valid only from {} until {}", host,
                          x509::display_time(ca_not_before_), x509::display_time(ca_not_after_))});
  auto config = manager::leaf_config(params, issuer_, true);
  if (!config) return std::unexpected(config.error());
  return insert(std::string(host), CachedConfig::renewing(std::move(*config), now, kLeafRenewal), now);
}

std::expected<ServerTlsConfigPtr, Error> CertificateManager::get_server_config_for_untrusted_origin(
    std::string_view host, const OriginCertProblem& problem) const {
  const Time now = clock_.wall_now();
  const OriginCertFault& fault = problem.fault;
  const std::string key = untrusted_key(host, problem);
  if (std::optional<ServerTlsConfigPtr> hit; leaf_cache_.read(key, [&](const CachedConfig& entry) {
        if (entry.usable_at(now)) hit = entry.config;
      }) && hit)
    return std::move(*hit);

  LeafParams params =
      manager::leaf_params(fault.names ? std::nullopt : std::optional<std::string_view>(host));
  auto alt = manager::host_alt_name(host);
  if (!alt) return std::unexpected(alt.error());
  params.alt_names.push_back(std::move(*alt));
  if (fault.names) {
    params.alt_names.clear();
    const std::size_t count = std::min(fault.names->size(), kMaxCopiedNames);
    for (std::size_t i = 0; i < count; ++i) {
      const PresentedName& name = (*fault.names)[i];
      if (const auto* dns = std::get_if<std::string>(&name.value); dns && !is_ascii(*dns)) continue;
      params.alt_names.push_back(name);
    }
  }
  if (fault.validity) {
    params.not_before = std::chrono::floor<std::chrono::seconds>(fault.validity->first);
    params.not_after = std::chrono::floor<std::chrono::seconds>(fault.validity->second);
  } else {
    const x509::Time at = std::chrono::floor<std::chrono::seconds>(now);
    params.not_before = at - kBackdate;
    params.not_after = at + kUntrustedLifetime;
  }
  const CaIssuer& signer = fault.untrusted_issuer ? untrusted_issuer_ : issuer_;
  // An issuer fault shows the untrusted CA after the leaf; otherwise the leaf stands alone.
  auto config = manager::leaf_config(params, signer, fault.untrusted_issuer);
  if (!config) return std::unexpected(config.error());
  CachedConfig entry = fault.validity ? CachedConfig{std::nullopt, std::move(*config)}
                                      : CachedConfig::renewing(std::move(*config), now, kUntrustedRenewal);
  return insert(key, std::move(entry), now);
}

ServerTlsConfigPtr CertificateManager::insert(const std::string& key, CachedConfig entry, Time now) const {
  for (;;) {
    ServerTlsConfigPtr result;
    // Another task may have finished first: its entry wins while it is usable.
    const bool present = leaf_cache_.modify(key, [&](CachedConfig& current) {
      if (current.usable_at(now)) {
        result = current.config;
      } else {
        current = entry;
        result = entry.config;
      }
    });
    if (present) return result;
    if (leaf_cache_.insert(key, entry)) {
      record_insertion_and_evict(key);
      return entry.config;
    }
  }
}

void CertificateManager::record_insertion_and_evict(const std::string& key) const {
  std::lock_guard lock(insertion_mu_);
  insertion_order_.push_back(key);
  if (insertion_order_.size() > kMaxCachedConfigs) {
    leaf_cache_.remove(insertion_order_.front());
    insertion_order_.pop_front();
  }
}

}  // namespace corvane::certs
