#pragma once
// Importing a CA of the user's own: reading the chosen files, recognising what they hold (PEM
// blocks, or one DER certificate or key), and the checks a pair must pass before Corvane signs with
// it. Every refusal is one sentence for the user, passed on unchanged.
//
// fuzz-target: ca_file_contents

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "certs/error.h"
#include "certs/openssl_handles.h"

namespace corvane::certs::ca_import {

// The most a chosen file may hold; one byte more is read to tell a larger file apart.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// The file's bytes. Only a regular file is opened for reading (a FIFO or a device could block the
// caller for ever); more than kMaxFileBytes is refused.
std::expected<std::string, Error> read_ca_file(const std::filesystem::path& path);

enum class KeyForm {
  Pkcs8,  // PrivateKeyInfo / OneAsymmetricKey
  Pkcs1,  // RSAPrivateKey
  Sec1,   // ECPrivateKey
};

// A private key as the file held it.
struct Key {
  KeyForm form = KeyForm::Pkcs8;
  std::string der;
};

// What one chosen file holds.
struct FileContents {
  std::optional<Key> key;
  std::vector<std::string> certificates;  // DER, in file order; not yet parsed

  // `role` names the file in messages: "certificate file" or "key file".
  static std::expected<FileContents, Error> read(std::string_view bytes, std::string_view role);
};

// The key as a signing key pair, brought to PKCS#8 form first. Refuses what the leaf signer cannot
// use: RSA below 2048 bits, EC curves other than P-256 and P-384 (explicit parameters included),
// SEC1 without a named curve, and every other algorithm except Ed25519.
std::expected<EvpPkeyPtr, Error> key_pair(const Key& key);

// The DER of the first certificate, in file order, whose subject public key is `key`'s.
std::expected<std::string, Error> certificate_of(const FileContents& file, EVP_PKEY* key);

// Whether the certificate may sign server certificates: a CA by its basic constraints, certificate
// signing in its key usage, TLS server authentication (or any purpose) in its extended key usage.
std::expected<void, Error> ensure_signs_servers(X509* cert);

// Whether `now` lies between the certificate's not-before and not-after, both included.
std::expected<void, Error> ensure_valid_at(X509* cert, std::chrono::system_clock::time_point now);

// The pair being imported.
struct ImportedCa {
  std::string certificate_der;
  EvpPkeyPtr key;
};

// Every check of an import up to the signing identity, in order: the certificate file, the key (from
// the key file when given, else from the certificate file), the key pair, the certificate that
// belongs to it, its signing rights and its validity at `now`. The certificate manager's import then
// builds the signing identity, signs a probe to check the name round trip and stores the pair.
std::expected<ImportedCa, Error> prepare_import(std::string_view cert_bytes,
                                                std::optional<std::string_view> key_bytes,
                                                std::chrono::system_clock::time_point now);

}  // namespace corvane::certs::ca_import
