#pragma once
// The digest a canonical form must produce: SHA-256 of the exact text it stands for.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/sha256_stream.h"

namespace corvane::models::testing {

inline std::string sha256_hex(std::string_view text) {
  base::Sha256Stream s;
  EXPECT_TRUE(s.update(text));
  return base::Sha256Stream::hex(*s.finish());
}

}  // namespace corvane::models::testing
