// Workspaces, scenarios with their rule references, and a workspace's scenario registry.

#include "models/workspace.h"

#include <string_view>
#include <unordered_set>

namespace corvane::models {
namespace {

std::vector<std::string> merge_ids(const std::vector<std::string>& first,
                                   const std::vector<std::string>& second) {
  std::vector<std::string> out;
  out.reserve(first.size() + second.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(first.size() + second.size());
  for (const auto* list : {&first, &second})
    for (const auto& id : *list)
      if (seen.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace

ScenarioRuleRefs ScenarioRuleRefs::union_with(const ScenarioRuleRefs& other) const {
  return {merge_ids(map_local, other.map_local), merge_ids(breakpoints, other.breakpoints),
          merge_ids(block_list, other.block_list),
          merge_ids(network_conditioning, other.network_conditioning), merge_ids(scripting, other.scripting)};
}

}  // namespace corvane::models
