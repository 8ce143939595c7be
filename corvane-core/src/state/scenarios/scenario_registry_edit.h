#pragma once
// The one shape of every scenario-registry change, for the scenario modules: under the registries
// write lock find the workspace's registry, change it, copy it; the lock is gone before the caller
// saves the copy or sends an event.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "models/workspace.h"
#include "state/app_state_fields.h"
#include "state/workspaces/workspaces.h"

namespace corvane::state::scenarios {

inline constexpr std::string_view kScenarioNotFound = "Scenario not found";

template <class R>
struct Edited {
  R value;
  models::ScenarioRegistryPayload registry;  // the whole registry after the change
};

// `change(registry&)` answers std::expected<R, std::string>; a failure changes nothing it has not
// changed itself, so changes check before they write.
template <class Change>
auto edit_registry(AppState::Fields& f, std::string_view workspace_id, Change&& change) -> std::expected<
    Edited<typename std::invoke_result_t<Change&, models::ScenarioRegistryPayload&>::value_type>,
    std::string> {
  using R = typename std::invoke_result_t<Change&, models::ScenarioRegistryPayload&>::value_type;
  std::unique_lock lock(f.scenario_registries_mu);
  auto it = f.scenario_registries.find(workspace_id);
  if (it == f.scenario_registries.end()) return std::unexpected(std::string(kWorkspaceNotFound));
  auto result = change(it->second);
  if (!result) return std::unexpected(std::move(result.error()));
  return Edited<R>{std::move(*result), it->second};
}

// The scenario with the id, or null.
inline models::Scenario* find_scenario(models::ScenarioRegistryPayload& registry, std::string_view id) {
  for (auto& s : registry.scenarios)
    if (s.id == id) return &s;
  return nullptr;
}
inline const models::Scenario* find_scenario(const models::ScenarioRegistryPayload& registry,
                                             std::string_view id) {
  return find_scenario(const_cast<models::ScenarioRegistryPayload&>(registry), id);
}

}  // namespace corvane::state::scenarios
