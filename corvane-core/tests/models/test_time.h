#pragma once
// Instants for record tests, given as Unix seconds and nanoseconds.

#include <cstdint>

#include "base/timestamp.h"

namespace corvane::models::testing {

constexpr base::Timestamp at(int64_t seconds, uint32_t nanoseconds = 0) {
  return *base::Timestamp::from_unix(seconds, nanoseconds);
}

}  // namespace corvane::models::testing
