// Random (version 4) UUIDs, the form of every id the system creates.

#include "base/uuid.h"

#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

#include "base/ascii.h"

namespace corvane::base {

namespace {

void fill_random(std::array<uint8_t, 16>& bytes) {
  // The kernel's generator directly: no per-thread generator state to set up on every pool thread.
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (filled == bytes.size()) return;
  // Ids must stay unique, so there is no weaker fallback than this.
  spdlog::warn("The kernel random generator failed; using std::random_device for an id");
  std::random_device device;
  for (auto& byte : bytes) byte = static_cast<uint8_t>(device());
}

}  // namespace

std::string new_uuid_v4() {
  std::array<uint8_t, 16> bytes;
  fill_random(bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    append_hex_byte(out, bytes[i]);
  }
  return out;
}

}  // namespace corvane::base
