#pragma once
// The one shape of every scenario-registry change, for the scenario modules: under the registries
// write lock find the workspace's registry, change it, copy it; the lock is gone before the copy is
// saved or an event sent. `commit_registry_edit` runs the whole change: edit, save, undo of a copy
// that cannot be saved, announcement.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "models/workspace.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/workspaces/workspaces.h"

namespace corvane::state::scenarios {

inline constexpr std::string_view kScenarioNotFound = "Scenario not found";

template <class R>
struct Edited {
  R value;
  models::ScenarioRegistryPayload registry;  // the whole registry after the change
  models::ScenarioRegistryPayload before;    // and as it was, for undoing a change that was not saved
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
  models::ScenarioRegistryPayload before = it->second;
  auto result = change(it->second);
  if (!result) return std::unexpected(std::move(result.error()));
  return Edited<R>{std::move(*result), it->second, std::move(before)};
}

// Puts the registry back as it was before an edit whose "scenarios.json" could not be written, so
// memory never answers with a change the next start would not find; answers the write's message.
// Callers hold the workspace write lock from the edit to here, so no other change lies in between.
inline std::unexpected<std::string> undo_edit(AppState::Fields& f, std::string_view workspace_id,
                                              models::ScenarioRegistryPayload before, std::string error) {
  {
    std::unique_lock lock(f.scenario_registries_mu);
    f.scenario_registries.insert_or_assign(std::string(workspace_id), std::move(before));
  }
  return std::unexpected(std::move(error));
}

// What a change does once its registry is saved, before "scenarios:updated" announces it: nothing.
struct NothingApplied {
  template <class E>
  void operator()(const E&) const {}
};
// Whether an edit's registry is to be saved and announced: always.
struct AlwaysSave {
  template <class R>
  bool operator()(const R&) const {
    return true;
  }
};

// The whole of a registry change, for the scenario modules: `edit_registry`; then, when
// `save(value)` holds, "scenarios.json" written, `applied(edited)` (what the saved change sets going)
// and "scenarios:updated". A write that fails puts the registry back and is the answer, and so is a
// failure `applied` answers, once it has undone its own part. An edit not saved is answered as it is:
// nothing written, nothing announced. Callers hold the workspace write lock throughout.
template <class Change, class Applied = NothingApplied, class Save = AlwaysSave>
auto commit_registry_edit(AppState& state, std::string_view workspace_id, Change&& change,
                          Applied&& applied = {}, Save&& save = {})
    -> decltype(edit_registry(state.fields(), workspace_id, change)) {
  auto edited = edit_registry(state.fields(), workspace_id, change);
  if (!edited || !save(std::as_const(edited->value))) return edited;
  if (auto saved = state.write_scenario_registry(workspace_id, edited->registry); !saved)
    return undo_edit(state.fields(), workspace_id, std::move(edited->before), std::move(saved.error()));
  using E = typename decltype(edited)::value_type;
  if constexpr (std::is_void_v<std::invoke_result_t<Applied&, const E&>>) {
    applied(std::as_const(*edited));
  } else if (auto done = applied(std::as_const(*edited)); !done) {
    return undo_edit(state.fields(), workspace_id, std::move(edited->before), std::move(done.error()));
  }
  state.emit_scenarios_updated(workspace_id, edited->registry);
  return edited;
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
