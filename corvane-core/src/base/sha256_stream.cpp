// An incremental SHA-256 digest.

#include "base/sha256_stream.h"

#include <openssl/evp.h>

#include "base/ascii.h"

namespace corvane::base {

// Wraps an OpenSSL digest context behind one flag, ok, which the constructor sets when setup
// succeeds. A failed update() or any finish() clears it, and later calls then return an error
// without touching the context.
struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Setup failure is not reported here; it surfaces from the first update() or finish().
  impl_->ok = impl_->ctx && EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() = default;

std::expected<void, std::string> Sha256Stream::update(std::string_view bytes) {
  if (!impl_->ok) return std::unexpected(std::string("SHA-256 digest stream is not usable"));
  // An empty view may carry a null pointer, so it never reaches OpenSSL.
  if (bytes.empty()) return {};
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) {
    impl_->ok = false;
    return std::unexpected(std::string("SHA-256 digest update failed"));
  }
  return {};
}

std::expected<std::array<uint8_t, 32>, std::string> Sha256Stream::finish() {
  if (!impl_->ok) return std::unexpected(std::string("SHA-256 digest stream is not usable"));
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Cleared before finalizing, so the stream ends even when that fails.
  impl_->ok = false;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size())
    return std::unexpected(std::string("SHA-256 digest final failed"));
  return out;
}

std::string Sha256Stream::hex(const std::array<uint8_t, 32>& digest) {
  std::string out;
  out.reserve(64);
  for (const uint8_t b : digest) append_hex_byte(out, b);
  return out;
}

}  // namespace corvane::base
