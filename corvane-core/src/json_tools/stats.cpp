// Counts about a whole document, shown beside its formatted text.

#include "json_tools/stats.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace corvane::json_tools::stats {
namespace {

class Walker {
 public:
  explicit Walker(JsonStats& stats) : stats_(stats) {}

  // Document depth is bounded by the parser, so is this recursion.
  void walk(const Value& v, std::uint64_t level) {
    ++stats_.nodes;
    stats_.max_depth = std::max(stats_.max_depth, level);
    switch (v.kind()) {
      case ValueKind::Null:
        ++stats_.nulls;
        break;
      case ValueKind::Boolean:
        ++stats_.booleans;
        break;
      case ValueKind::Integer:
      case ValueKind::Number:
        ++stats_.numbers;
        break;
      case ValueKind::String:
        ++stats_.strings;
        break;
      case ValueKind::Array:
        ++stats_.arrays;
        for (const Value& item : v.items()) walk(item, level + 1);
        break;
      case ValueKind::Object:
        ++stats_.objects;
        for (const Member& m : v.members()) {
          keys_.insert(m.key);
          walk(m.value, level + 1);
        }
        break;
    }
  }

  std::size_t distinct_keys() const { return keys_.size(); }

 private:
  JsonStats& stats_;
  std::unordered_set<std::string_view> keys_;  // views into the document, which outlives the walk
};

}  // namespace

JsonStats collect(const Value& root) {
  JsonStats stats;
  Walker walker(stats);
  walker.walk(root, 1);
  stats.keys = walker.distinct_keys();
  return stats;
}

}  // namespace corvane::json_tools::stats
