#include "base/uuid.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <random>

namespace corvane::base {

namespace {

void fill_random(std::array<uint8_t, 16>& bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
  // OpenSSL could not seed its generator; the kernel's is the next best source. Ids must stay
  // unique, so there is no weaker fallback than this.
  spdlog::warn("OpenSSL random generator failed; using the operating system's for an id");
  std::random_device device;
  for (auto& byte : bytes) byte = static_cast<uint8_t>(device());
}

}  // namespace

std::string new_uuid_v4() {
  std::array<uint8_t, 16> bytes;
  fill_random(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace corvane::base
