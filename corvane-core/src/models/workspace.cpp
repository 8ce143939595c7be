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
  ScenarioRuleRefs out;
  for_each([&](RuleKind kind, const std::vector<std::string>& ids) {
    out.at(kind) = merge_ids(ids, other.at(kind));
  });
  return out;
}

}  // namespace corvane::models
