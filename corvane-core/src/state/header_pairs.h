#pragma once
// A header list as captured: ordered name and value pairs, duplicates kept.

#include <string>
#include <utility>
#include <vector>

namespace corvane::state {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace corvane::state
