#pragma once
// The X.509 building blocks shared by the CA store, the leaf issuer and the CA import: keys, key
// identifiers, serial numbers, names, times, the extensions this system writes, signing and the
// DER and PEM forms of keys. Only certificate code includes this header; it brings OpenSSL along.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "certs/error.h"
#include "certs/openssl_handles.h"

namespace corvane::certs::x509 {

using KeyId = std::array<std::uint8_t, 20>;
// Certificate times are whole seconds, in a type that reaches the year 9999.
using Time = std::chrono::sys_seconds;

// The TLS library's queued errors, joined with "; " (the queue is emptied), or `fallback`.
std::string library_errors(std::string_view fallback = "unknown error");
// The reason of the oldest queued error alone, the root cause (later ones only add "nested error"
// layers), or `fallback`; the queue is emptied. For messages a user reads.
std::string library_reason(std::string_view fallback = "unknown error");
// `message` with the library's queued errors as the cause.
Error library_error(std::string message);

// A new ECDSA key pair on the curve P-256.
std::expected<EvpPkeyPtr, Error> generate_p256();

// The DER-encoded subject public key info of `key`.
std::expected<std::string, Error> public_key_info_der(EVP_PKEY* key);
// The first 20 bytes of the SHA-256 of the DER-encoded subject public key info: of a key, of the
// key a certificate holds (its encoding is already made), or of the encoding itself.
std::expected<KeyId, Error> key_identifier(EVP_PKEY* key);
std::expected<KeyId, Error> key_identifier(X509* cert);
KeyId key_identifier_of_der(std::string_view spki);

// `bytes` random bytes from the library's secure generator, top bit of the first byte cleared (a
// positive number) and a first byte of 0 made 1 (so the number keeps its length).
std::expected<Asn1IntegerPtr, Error> random_serial(std::size_t bytes);
// A serial number made of the bytes given, top bit of the first byte cleared.
std::expected<Asn1IntegerPtr, Error> serial_from_bytes(std::array<std::uint8_t, 20> bytes);
// The serial number's magnitude as upper-case hexadecimal digits.
std::string serial_hex(const ASN1_INTEGER* serial);

// Appends an attribute as a UTF8String in a relative distinguished name of its own.
std::expected<void, Error> add_utf8_entry(X509_NAME* name, int nid, std::string_view value);
// The DER encoding of a name.
std::expected<std::string, Error> name_der(const X509_NAME* name);

// UTCTime for 1950 to 2049, GeneralizedTime otherwise, as RFC 5280 asks; whole seconds.
std::expected<void, Error> set_time(ASN1_TIME* field, Time when);
std::optional<Time> time_of(const ASN1_TIME* time);
// "2024-03-01 9:05:00.0 +00:00:00", the display form of error texts and log fields.
std::string display_time(Time when);

// Extensions. Each is appended to `cert`.
std::expected<void, Error> add_config_extension(X509* cert, int nid, const char* value);
std::expected<void, Error> add_subject_key_identifier(X509* cert, const KeyId& id);
std::expected<void, Error> add_authority_key_identifier(X509* cert, std::string_view id);
// Basic constraints, critical, with the CA flag written out as FALSE: the value bytes 30 03 01 01 00.
// A DER encoder leaves out a BOOLEAN equal to its DEFAULT, so the bytes are put in as they are.
std::expected<void, Error> add_end_entity_basic_constraints(X509* cert);

// The digest a signature with `key` uses: SHA-256 for RSA and P-256, SHA-384 for P-384, SHA-512
// for P-521, none (nullptr) for Ed25519 and Ed448, whose algorithms hash by themselves. Other key
// types cannot sign here.
std::expected<const EVP_MD*, Error> signature_digest(EVP_PKEY* key);
std::expected<void, Error> sign(X509* cert, EVP_PKEY* key);

std::expected<std::string, Error> cert_der(X509* cert);
// The certificate in `der`; bytes after it are refused.
std::expected<X509Ptr, Error> parse_cert(std::string_view der);

// The key pair as a PEM block labelled PRIVATE KEY holding its unencrypted PKCS#8 form.
std::expected<std::string, Error> pkcs8_pem(EVP_PKEY* key);
// A key pair from one PEM block labelled PRIVATE KEY (unencrypted PKCS#8).
std::expected<EvpPkeyPtr, Error> key_from_pkcs8_pem(std::string_view pem);

}  // namespace corvane::certs::x509
