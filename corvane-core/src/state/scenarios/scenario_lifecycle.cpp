// Scenario lifecycle: validation, create, update, duplicate, delete, tags, and the two scenario
// settings on host lists (pass-through declaration, SSL prerequisites).

#include <fmt/format.h>

#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/uuid.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/hosts/passthrough.h"
#include "state/scenarios/scenario_registry_edit.h"
#include "state/scenarios/scenarios.h"
#include "state/workspaces/annotations.h"

namespace corvane::state {
namespace scenarios {

std::expected<std::optional<std::string>, std::string> normalize_optional_text(
    const std::optional<std::string>& text, std::string_view label) {
  if (!text) return std::optional<std::string>{};
  const std::string_view trimmed = base::trim_white_space(*text);
  if (base::count_scalar_values(trimmed) > kMaxScenarioTextChars)
    return std::unexpected(fmt::format("{} cannot exceed {} characters", label, kMaxScenarioTextChars));
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

std::expected<models::ScenarioMetadata, std::string> validate_scenario_metadata(
    const models::ScenarioMetadata& metadata) {
  models::ScenarioMetadata out;
  const std::string_view name = base::trim_white_space(metadata.name);
  if (name.empty()) return std::unexpected(std::string("Scenario name cannot be empty"));
  if (base::count_scalar_values(name) > kMaxScenarioNameChars)
    return std::unexpected(fmt::format("Scenario name cannot exceed {} characters", kMaxScenarioNameChars));
  if (base::has_control_character(name))
    return std::unexpected(std::string("Scenario name cannot contain control characters"));
  out.name = std::string(name);
  auto criteria = normalize_optional_text(metadata.acceptance_criteria, "Acceptance criteria");
  if (!criteria) return std::unexpected(std::move(criteria.error()));
  out.acceptance_criteria = std::move(*criteria);
  auto outcome = normalize_optional_text(metadata.expected_outcome, "Expected outcome");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  out.expected_outcome = std::move(*outcome);
  if (metadata.ticket_url) {
    const std::string_view ticket = base::trim_white_space(*metadata.ticket_url);
    if (!ticket.empty()) {
      const auto parsed = base::parse_url(ticket);
      if (!parsed) return std::unexpected(std::string("Ticket URL must be a valid HTTP(S) URL"));
      if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return std::unexpected(std::string("Ticket URL must use HTTP or HTTPS"));
      // Stored as the user wrote it, not in the parser's normal form.
      out.ticket_url = std::string(ticket);
    }
  }
  return out;
}

std::expected<void, std::string> validate_unique_scenario_name(
    const models::ScenarioRegistryPayload& registry, std::string_view name,
    std::optional<std::string_view> skip_id) {
  const std::string key = name_key(name);
  for (const auto& s : registry.scenarios) {
    if (skip_id && s.id == *skip_id) continue;
    if (name_key(s.metadata.name) == key)
      return std::unexpected(std::string("Scenario names must be unique within a Workspace"));
  }
  return {};
}

std::expected<ScenarioDraft, std::string> ScenarioDraft::normalized() const {
  ScenarioDraft out;
  if (passthrough) {
    auto hosts = normalize_allow_hosts(passthrough->allow_hosts);
    if (!hosts) return std::unexpected(std::move(hosts.error()));
    out.passthrough = models::ScenarioPassthrough{passthrough->mode, std::move(*hosts)};
  }
  auto prerequisites = annotations::normalize_ssl_prerequisites(ssl_prerequisites);
  if (!prerequisites) return std::unexpected(std::move(prerequisites.error()));
  out.ssl_prerequisites = std::move(*prerequisites);
  auto normal_tags = annotations::normalize_tags(tags);
  if (!normal_tags) return std::unexpected(std::move(normal_tags.error()));
  out.tags = std::move(*normal_tags);
  out.tool_states = tool_states;
  return out;
}

}  // namespace scenarios

namespace {

using scenarios::commit_registry_edit;
using scenarios::find_scenario;
using scenarios::kScenarioNotFound;

std::unexpected<std::string> scenario_not_found() {
  return std::unexpected(std::string(kScenarioNotFound));
}

}  // namespace

void AppStateScenarios::emit_scenarios_updated(std::string_view workspace_id,
                                               const models::ScenarioRegistryPayload& registry) const {
  fields().events.emit_with("scenarios:updated", [&] {
    return scenarios::ScenariosUpdated{std::string(workspace_id), registry};
  });
  if (auto* sink = fields().events.sink()) sink->menus_changed();
}

std::expected<models::Scenario, std::string> AppStateScenarios::create_scenario(
    std::string_view workspace_id, const models::ScenarioMetadata& metadata) {
  return create_scenario_with(workspace_id, metadata, {});
}

std::expected<models::Scenario, std::string> AppStateScenarios::create_scenario_with(
    std::string_view workspace_id, const models::ScenarioMetadata& metadata,
    const scenarios::ScenarioDraft& draft) {
  auto valid = scenarios::validate_scenario_metadata(metadata);
  if (!valid) return std::unexpected(std::move(valid.error()));
  auto settings = draft.normalized();
  if (!settings) return std::unexpected(std::move(settings.error()));
  std::lock_guard lock(fields().workspace_write_lock);
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<models::Scenario, std::string> {
        auto unique = scenarios::validate_unique_scenario_name(r, valid->name, std::nullopt);
        if (!unique) return std::unexpected(std::move(unique.error()));
        const base::Timestamp now = base::Timestamp::now(fields().clock);
        models::Scenario s;
        s.id = base::new_uuid_v4();
        s.metadata = *valid;
        s.tool_states =
            settings->tool_states.value_or(models::ScenarioToolStates{true, true, true, true, true});
        s.passthrough = settings->passthrough;
        s.ssl_prerequisites = settings->ssl_prerequisites;
        s.tags = settings->tags;
        s.created_at = s.updated_at = now;
        r.scenarios.push_back(s);
        return s;
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return std::move(edited->value);
}

std::expected<models::Scenario, std::string> AppStateScenarios::update_scenario(
    std::string_view workspace_id, std::string_view scenario_id, const models::ScenarioMetadata& metadata) {
  auto valid = scenarios::validate_scenario_metadata(metadata);
  if (!valid) return std::unexpected(std::move(valid.error()));
  std::lock_guard lock(fields().workspace_write_lock);
  bool active = false;
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<models::Scenario, std::string> {
        // The uniqueness test comes before the lookup.
        auto unique = scenarios::validate_unique_scenario_name(r, valid->name, scenario_id);
        if (!unique) return std::unexpected(std::move(unique.error()));
        auto* s = find_scenario(r, scenario_id);
        if (s == nullptr) return scenario_not_found();
        s->metadata = *valid;
        s->updated_at = base::Timestamp::now(fields().clock);
        active = r.active_scenario_id == s->id;
        return *s;
      },
      [&](const scenarios::Edited<models::Scenario>& saved) {
        if (active && workspace_id == app().active_workspace_id())
          fields().events.emit_with("scenario:switched", [&] {
            return scenarios::ScenarioSwitched{std::string(workspace_id), saved.value.id,
                                               saved.value.metadata.name};
          });
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return std::move(edited->value);
}

std::expected<models::Scenario, std::string> AppStateScenarios::duplicate_scenario(
    std::string_view workspace_id, std::string_view source_id, std::string_view name) {
  auto valid = scenarios::validate_scenario_metadata({std::string(name), {}, {}, {}});
  if (!valid) return std::unexpected(std::move(valid.error()));
  std::lock_guard lock(fields().workspace_write_lock);
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<models::Scenario, std::string> {
        auto unique = scenarios::validate_unique_scenario_name(r, valid->name, std::nullopt);
        if (!unique) return std::unexpected(std::move(unique.error()));
        const auto* source = find_scenario(r, source_id);
        if (source == nullptr) return scenario_not_found();
        models::Scenario copy = *source;
        copy.id = base::new_uuid_v4();
        copy.metadata.name = valid->name;
        copy.created_at = copy.updated_at = base::Timestamp::now(fields().clock);
        r.scenarios.push_back(copy);
        return copy;
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return std::move(edited->value);
}

std::expected<std::string, std::string> AppStateScenarios::delete_scenario(std::string_view workspace_id,
                                                                           std::string_view scenario_id) {
  std::lock_guard lock(fields().workspace_write_lock);
  // The scenario active afterwards when the deleted one was active, else nothing.
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<std::optional<models::Scenario>, std::string> {
        if (r.scenarios.size() < 2)
          return std::unexpected(std::string("Cannot delete the last Scenario in a Workspace"));
        auto it = std::find_if(r.scenarios.begin(), r.scenarios.end(),
                               [&](const models::Scenario& s) { return s.id == scenario_id; });
        if (it == r.scenarios.end()) return scenario_not_found();
        const bool was_active = r.active_scenario_id == it->id;
        r.scenarios.erase(it);
        if (!was_active) return std::optional<models::Scenario>{};
        r.active_scenario_id = r.scenarios.front().id;
        return std::optional<models::Scenario>(r.scenarios.front());
      },
      // Nothing of the deletion takes effect before the registry that records it is written.
      [&](const scenarios::Edited<std::optional<models::Scenario>>& saved) {
        const auto& next = saved.value;
        if (!next || workspace_id != app().active_workspace_id()) return;
        app().cancel_all_breakpoints();
        apply_active_scenario_runtime_locked(lock);
        emit_active_tool_lists();
        fields().passthrough.apply_scenario_passthrough(next->passthrough);
        fields().events.emit_with("scenario:switched", [&] {
          return scenarios::ScenarioSwitched{std::string(workspace_id), next->id, next->metadata.name};
        });
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Read from the registry this deletion wrote, so a caller never has to look it up again afterwards.
  return edited->registry.active_scenario_id;
}

std::expected<models::Scenario, std::string> AppStateScenarios::set_scenario_tags(
    std::string_view workspace_id, std::string_view scenario_id,
    const std::map<std::string, std::string>& tags) {
  auto normal = annotations::normalize_tags(tags);
  if (!normal) return std::unexpected(std::move(normal.error()));
  std::lock_guard lock(fields().workspace_write_lock);
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<models::Scenario, std::string> {
        auto* s = find_scenario(r, scenario_id);
        if (s == nullptr) return scenario_not_found();
        s->tags = std::move(*normal);
        s->updated_at = base::Timestamp::now(fields().clock);
        return *s;
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return std::move(edited->value);
}

std::expected<models::Scenario, std::string> AppStateScenarios::set_scenario_passthrough(
    std::string_view workspace_id, std::string_view scenario_id,
    const std::optional<models::ScenarioPassthrough>& passthrough) {
  std::optional<models::ScenarioPassthrough> declaration;
  if (passthrough) {
    auto hosts = normalize_allow_hosts(passthrough->allow_hosts);
    if (!hosts) return std::unexpected(std::move(hosts.error()));
    declaration = models::ScenarioPassthrough{passthrough->mode, std::move(*hosts)};
  }
  std::lock_guard lock(fields().workspace_write_lock);
  bool active = false;
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<models::Scenario, std::string> {
        auto* s = find_scenario(r, scenario_id);
        if (s == nullptr) return scenario_not_found();
        active = r.active_scenario_id == s->id;
        s->passthrough = declaration;
        s->updated_at = base::Timestamp::now(fields().clock);
        return *s;
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Applied while the lock is held, so of two settings the one stored last is the one in force.
  if (active && workspace_id == app().active_workspace_id())
    fields().passthrough.apply_scenario_passthrough(declaration);
  return std::move(edited->value);
}

std::expected<models::Scenario, std::string> AppStateScenarios::set_scenario_ssl_prerequisites(
    std::string_view workspace_id, std::string_view scenario_id, const std::vector<std::string>& hosts) {
  auto normal = annotations::normalize_ssl_prerequisites(hosts);
  if (!normal) return std::unexpected(std::move(normal.error()));
  std::lock_guard lock(fields().workspace_write_lock);
  auto edited = commit_registry_edit(
      app(), workspace_id,
      [&](models::ScenarioRegistryPayload& r) -> std::expected<models::Scenario, std::string> {
        auto* s = find_scenario(r, scenario_id);
        if (s == nullptr) return scenario_not_found();
        s->ssl_prerequisites = std::move(*normal);
        s->updated_at = base::Timestamp::now(fields().clock);
        return *s;
      });
  if (!edited) return std::unexpected(std::move(edited.error()));
  return std::move(edited->value);
}

}  // namespace corvane::state
