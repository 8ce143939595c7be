#pragma once
// How often, and when last, each rule of a tool matched. Counters live in memory only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/timestamp.h"

namespace corvane::rules {

struct RuleHits {
  uint64_t hits = 0;
  std::optional<base::Timestamp> last_hit;  // absent when the rule never matched
  friend bool operator==(const RuleHits&, const RuleHits&) = default;
};

// Keyed by rule id.
using HitStats = std::map<std::string, RuleHits>;

// 0 stands for "never"; a value outside the representable dates gives no time either.
inline std::optional<base::Timestamp> last_hit_time(int64_t last_hit_ms) {
  if (last_hit_ms == 0) return std::nullopt;
  return base::Timestamp::from_unix_millis(last_hit_ms);
}

}  // namespace corvane::rules
