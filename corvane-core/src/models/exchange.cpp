#include "models/exchange.h"

#include "base/base64.h"
#include "base/unicode.h"

namespace corvane::models {

BodyText BodyText::from_bytes(std::span<const uint8_t> bytes) {
  return {base::to_utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()}), bytes.size()};
}

BodyBytes BodyBytes::from_bytes(std::span<const uint8_t> bytes) {
  return {base::base64_encode(bytes), bytes.size()};
}

}  // namespace corvane::models
