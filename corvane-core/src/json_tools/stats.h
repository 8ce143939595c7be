#pragma once
// Counts about a whole document, shown beside its formatted text. No cap: every node is counted.

#include "json_tools/results.h"
#include "json_tools/value.h"

namespace corvane::json_tools::stats {

JsonStats collect(const Value& root);

}  // namespace corvane::json_tools::stats
