#pragma once
// Scenario registries: the reference pruning the repair uses, and the backup name of a corrupt
// "scenarios.json".

#include <chrono>
#include <string>

#include "models/workspace.h"

namespace corvane::state::scenarios {

inline constexpr std::string_view kNewScenarioName = "Current setup";
inline constexpr std::string_view kRegistryLabel = "Scenario registry";

// In each of the five lists keeps, in order, the ids that `allowed` holds for the same tool, each
// id once.
void prune_rule_refs(models::ScenarioRuleRefs& refs, const models::ScenarioRuleRefs& allowed);

// "scenarios.corrupt-{%Y%m%d%H%M%S}.json", then "scenarios.corrupt-{stamp}-1.json", "-2", ... for
// the n-th name tried within one second.
std::string corrupt_backup_name(std::chrono::system_clock::time_point now, unsigned attempt);

std::string registry_file_text(const models::ScenarioRegistryPayload& registry);
std::expected<models::ScenarioRegistryPayload, std::string> read_registry_file(std::string_view bytes);

}  // namespace corvane::state::scenarios
