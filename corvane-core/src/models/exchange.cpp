// One captured HTTP exchange as the traffic store keeps it and hands it out.

#include "models/exchange.h"

#include "base/base64.h"
#include "base/unicode.h"

namespace corvane::models {

BodyText BodyText::from_bytes(std::span<const uint8_t> bytes) {
  return {base::to_utf8_lossy(as_text(bytes)), bytes.size()};
}

BodyBytes BodyBytes::from_bytes(std::span<const uint8_t> bytes) {
  return {base::base64_encode(bytes), bytes.size()};
}

}  // namespace corvane::models
