#include "models/exchange.h"

#include "base/base64.h"

namespace corvane::models {
namespace {

// Valid UTF-8 is copied as it is; each maximal ill-formed subpart becomes one U+FFFD.
std::string decode_utf8_lossy(std::span<const uint8_t> in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const uint8_t b = in[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t len = 1;
    while (len <= need && i + len < in.size()) {
      const uint8_t c = in[i + len];
      const bool ok = len == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++len;
    }
    if (len == need + 1) {
      out.append(reinterpret_cast<const char*>(in.data() + i), len);
    } else {
      out += kReplacement;
    }
    i += len;
  }
  return out;
}

}  // namespace

BodyText BodyText::from_bytes(std::span<const uint8_t> bytes) {
  return {decode_utf8_lossy(bytes), bytes.size()};
}

BodyBytes BodyBytes::from_bytes(std::span<const uint8_t> bytes) {
  return {base::base64_encode(bytes), bytes.size()};
}

}  // namespace corvane::models
