// The X.509 building blocks shared by the CA store, the leaf issuer and the CA import.

#include "certs/x509.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "certs/upstream_verify.h"

namespace corvane::certs::x509 {

namespace {

// Every error queued on the calling thread, oldest first; the queue is left empty.
std::vector<unsigned long> take_library_errors() {
  std::vector<unsigned long> codes;
  while (unsigned long code = ERR_get_error()) codes.push_back(code);
  return codes;
}

}  // namespace

std::string library_errors(std::string_view fallback) {
  std::vector<std::string> parts;
  for (const unsigned long code : take_library_errors()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    parts.emplace_back(buf);
  }
  if (parts.empty()) return std::string(fallback);
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string library_reason(std::string_view fallback) {
  const std::vector<unsigned long> codes = take_library_errors();
  const char* reason = codes.empty() ? nullptr : ERR_reason_error_string(codes.front());
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

Error library_error(std::string message) {
  return Error{std::move(message), library_errors()};
}

std::expected<EvpPkeyPtr, Error> generate_p256() {
  // Setting up a generation context fetches from the provider each time; one per thread is kept.
  thread_local const EvpPkeyCtxPtr ctx = [] {
    EvpPkeyCtxPtr made(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (made &&
        (EVP_PKEY_keygen_init(made.get()) != 1 || EVP_PKEY_CTX_set_group_name(made.get(), "P-256") != 1))
      made.reset();
    return made;
  }();
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen(ctx.get(), &key) != 1)
    return std::unexpected(library_error("Failed to generate a P-256 key pair"));
  return EvpPkeyPtr(key);
}

std::expected<std::string, Error> public_key_info_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return std::unexpected(library_error("Failed to encode the public key"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::expected<KeyId, Error> key_identifier(EVP_PKEY* key) {
  auto spki = public_key_info_der(key);
  if (!spki) return std::unexpected(spki.error());
  return key_identifier_of_der(*spki);
}

std::expected<KeyId, Error> key_identifier(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return std::unexpected(library_error("Failed to encode the public key"));
  const KeyId id = key_identifier_of_der(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return id;
}

KeyId key_identifier_of_der(std::string_view spki) {
  const Sha256 digest = sha256(spki);
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

namespace {

std::expected<Asn1IntegerPtr, Error> integer_of(const unsigned char* bytes, std::size_t len) {
  BignumPtr bn(BN_bin2bn(bytes, static_cast<int>(len), nullptr));
  if (!bn) return std::unexpected(library_error("Failed to make a serial number"));
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial) return std::unexpected(library_error("Failed to make a serial number"));
  return serial;
}

}  // namespace

std::expected<Asn1IntegerPtr, Error> random_serial(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    return std::unexpected(library_error("Failed to draw a random serial number"));
  buf[0] &= 0x7F;
  if (buf[0] == 0) buf[0] = 1;
  return integer_of(buf.data(), buf.size());
}

std::expected<Asn1IntegerPtr, Error> serial_from_bytes(std::array<std::uint8_t, 20> bytes) {
  bytes[0] &= 0x7F;
  return integer_of(bytes.data(), bytes.size());
}

std::string serial_hex(const ASN1_INTEGER* serial) {
  BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

std::expected<void, Error> add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    return std::unexpected(
        library_error(fmt::format("Failed to add {} to a certificate name", OBJ_nid2sn(nid))));
  return {};
}

std::expected<std::string, Error> name_der(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (X509_NAME_get0_der(name, &der, &len) != 1)
    return std::unexpected(library_error("Failed to encode a certificate name"));
  return std::string(reinterpret_cast<const char*>(der), len);
}

std::expected<void, Error> set_time(ASN1_TIME* field, Time when) {
  if (ASN1_TIME_set(field, static_cast<time_t>(when.time_since_epoch().count())) == nullptr)
    return std::unexpected(library_error("Failed to write a certificate time"));
  return {};
}

std::optional<Time> time_of(const ASN1_TIME* time) {
  if (!time) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return Time(std::chrono::seconds(timegm(&tm)));
}

std::string display_time(Time when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{when - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {}:{:02d}:{:02d}.0 +00:00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

namespace {

std::expected<void, Error> append_extension(X509* cert, X509_EXTENSION* ext, std::string_view what) {
  X509ExtensionPtr owned(ext);
  if (!owned || X509_add_ext(cert, owned.get(), -1) != 1)
    return std::unexpected(library_error(fmt::format("Failed to add the {} extension", what)));
  return {};
}

std::expected<void, Error> append_i2d(X509* cert, int nid, void* value) {
  if (X509_add1_ext_i2d(cert, nid, value, 0, X509V3_ADD_APPEND) != 1)
    return std::unexpected(library_error(fmt::format("Failed to add the {} extension", OBJ_nid2sn(nid))));
  return {};
}

std::expected<Asn1OctetStringPtr, Error> octets(std::string_view bytes) {
  Asn1OctetStringPtr out(ASN1_OCTET_STRING_new());
  if (!out || ASN1_OCTET_STRING_set(out.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size())) != 1)
    return std::unexpected(library_error("Failed to make an octet string"));
  return out;
}

}  // namespace

std::expected<void, Error> add_config_extension(X509* cert, int nid, const char* value) {
  return append_extension(cert, X509V3_EXT_conf_nid(nullptr, nullptr, nid, value), OBJ_nid2sn(nid));
}

std::expected<void, Error> add_subject_key_identifier(X509* cert, const KeyId& id) {
  auto value = octets(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  if (!value) return std::unexpected(value.error());
  return append_i2d(cert, NID_subject_key_identifier, value->get());
}

std::expected<void, Error> add_authority_key_identifier(X509* cert, std::string_view id) {
  std::unique_ptr<AUTHORITY_KEYID, OpenSslFree<&AUTHORITY_KEYID_free>> akid(AUTHORITY_KEYID_new());
  auto value = octets(id);
  if (!akid || !value) return std::unexpected(library_error("Failed to make the authority key identifier"));
  akid->keyid = value->release();
  return append_i2d(cert, NID_authority_key_identifier, akid.get());
}

std::expected<void, Error> add_end_entity_basic_constraints(X509* cert) {
  static constexpr char kCaFalse[] = {0x30, 0x03, 0x01, 0x01, 0x00};
  auto value = octets(std::string_view(kCaFalse, sizeof kCaFalse));
  if (!value) return std::unexpected(value.error());
  return append_extension(cert, X509_EXTENSION_create_by_NID(nullptr, NID_basic_constraints, 1, value->get()),
                          "basicConstraints");
}

std::expected<const EVP_MD*, Error> signature_digest(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return EVP_sha256();
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return nullptr;
    case EVP_PKEY_EC: {
      char curve[64] = {};
      std::size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) == 1) {
        const std::string_view name(curve, len);
        if (name == "prime256v1" || name == "P-256") return EVP_sha256();
        if (name == "secp384r1" || name == "P-384") return EVP_sha384();
        if (name == "secp521r1" || name == "P-521") return EVP_sha512();
      }
      ERR_clear_error();
      return std::unexpected(Error{"The key's elliptic curve cannot sign certificates here"});
    }
    default:
      return std::unexpected(Error{"The key's algorithm cannot sign certificates here"});
  }
}

std::expected<void, Error> sign(X509* cert, EVP_PKEY* key) {
  auto digest = signature_digest(key);
  if (!digest) return std::unexpected(digest.error());
  if (X509_sign(cert, key, *digest) <= 0)
    return std::unexpected(library_error("Failed to sign the certificate"));
  return {};
}

std::expected<std::string, Error> cert_der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return std::unexpected(library_error("Failed to encode the certificate"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::expected<X509Ptr, Error> parse_cert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(Error{library_errors("not a DER certificate")});
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return std::unexpected(Error{"bytes follow the certificate"});
  return cert;
}

std::expected<std::string, Error> pkcs8_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(library_error("Failed to encode the private key"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::expected<EvpPkeyPtr, Error> key_from_pkcs8_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(library_error("Failed to read the private key"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
    return std::unexpected(Error{"The private key file holds no PEM block", library_errors("")});
  const bool labelled = std::string_view(name) == "PRIVATE KEY";
  const unsigned char* p = data;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree<&PKCS8_PRIV_KEY_INFO_free>> info(
      labelled ? d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len) : nullptr);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!labelled) return std::unexpected(Error{"The private key file does not hold a PRIVATE KEY block"});
  if (!info) return std::unexpected(library_error("The private key is not in PKCS #8 form"));
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::unexpected(library_error("The private key cannot be loaded"));
  return key;
}

}  // namespace corvane::certs::x509
