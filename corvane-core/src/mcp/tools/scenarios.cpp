// The scenario tools and the conversions of their records.

#include "mcp/tools/scenarios.h"

#include <fmt/format.h>

#include <utility>

#include "base/unicode.h"
#include "models/json_form.h"
#include "state/app_state.h"
#include "state/scenarios/scenarios.h"

namespace corvane::mcp::tools::scenarios {

namespace {

// The cast carries the numeric value across unchanged, so both enums must give the same tool the
// same number. A kind inserted in the middle of only one of them would still compile and report
// the wrong tool.
ScenarioToolKind tool_kind(models::RuleKind kind) {
  return static_cast<ScenarioToolKind>(kind);
}

// Keeps the order and any repeats of the input; an empty list gives an empty list.
std::vector<ScenarioToolKind> tool_kinds(const std::vector<models::RuleKind>& kinds) {
  std::vector<ScenarioToolKind> out;
  out.reserve(kinds.size());
  for (auto kind : kinds) out.push_back(tool_kind(kind));
  return out;
}

// Shared ending of the tools that answer with one scenario. A failed state operation moves its
// message into the answer and leaves the scenario unset; a successful one answers with the full
// form rather than the compact one, so the caller sees the stored result without a second call.
ScenarioMutationOutput mutated(std::expected<models::Scenario, std::string> changed) {
  ScenarioMutationOutput out;
  if (!changed) {
    out.error = std::move(changed.error());
    return out;
  }
  out.success = true;
  out.scenario = ScenarioInfo::make(*changed, false);
  return out;
}

// Answers for input that fails its conversion here, before the application state has been called,
// so nothing has changed when this is returned.
ScenarioMutationOutput refused(std::string message) {
  ScenarioMutationOutput out;
  out.error = std::move(message);
  return out;
}

}  // namespace

// The values are matched to the members by position, so a change in the order of the struct's
// members must be repeated here. The shadowed rule comes first, then the rule that shadows it.
ShadowedRuleInfo ShadowedRuleInfo::from(const models::ShadowedRule& rule) {
  return {tool_kind(rule.tool),
          rule.rule_id,
          rule.rule_name,
          rule.url_pattern,
          rule.shadowed_by_rule_id,
          rule.shadowed_by_rule_name,
          rule.shadowed_by_url_pattern,
          static_cast<ShadowReasonInfo>(rule.reason)};
}

ScenarioRuleRefsInfo ScenarioRuleRefsInfo::from(const models::ScenarioRuleRefs& refs) {
  return {refs};
}

// Also positional: two states swapped here would switch the reported tools without any compile
// error.
ScenarioToolStatesInfo ScenarioToolStatesInfo::from(const models::ScenarioToolStates& s) {
  return {s.map_local, s.breakpoints, s.block_list, s.network_conditioning, s.scripting};
}

// Writes the mode as its JSON spelling, the same vocabulary that to_passthrough reads back.
ScenarioPassthroughInput ScenarioPassthroughInput::from(const models::ScenarioPassthrough& passthrough) {
  return {std::string(models::json_form::spelling(passthrough.mode)), passthrough.allow_hosts};
}

// Callable only on an rvalue because success moves the host list out and leaves the input spent.
// The mode is parsed first, so a bad mode returns before the hosts are touched.
std::expected<models::ScenarioPassthrough, std::string> ScenarioPassthroughInput::to_passthrough() && {
  // Surrounding white space is forgiven: " denyAll " is looked up as "denyAll". The error below
  // quotes the mode as it was sent, untrimmed.
  const auto parsed = models::json_form::from_spelling<models::PassthroughMode>(base::trim_white_space(mode));
  if (!parsed)
    return std::unexpected(
        fmt::format("Invalid mode '{}'. Use 'allow', 'denyUnmatched', or 'denyAll'.", mode));
  return models::ScenarioPassthrough{*parsed, std::move(allow_hosts)};
}

ScenarioInfo ScenarioInfo::make(const models::Scenario& scenario, bool compact) {
  ScenarioInfo info;
  info.id = scenario.id;
  info.name = scenario.metadata.name;
  // The compact form stops after id and name. The remaining members keep their defaults, so an
  // empty field in a compact entry does not mean that the scenario lacks that value.
  if (compact) return info;
  info.acceptance_criteria = scenario.metadata.acceptance_criteria;
  info.expected_outcome = scenario.metadata.expected_outcome;
  info.ticket_url = scenario.metadata.ticket_url;
  info.rule_refs = ScenarioRuleRefsInfo::from(scenario.rule_refs);
  info.tool_states = ScenarioToolStatesInfo::from(scenario.tool_states);
  // Left unset when the scenario declares no containment, which keeps "declares nothing" distinct
  // from an explicit 'allow'.
  if (scenario.passthrough) info.passthrough = ScenarioPassthroughInput::from(*scenario.passthrough);
  info.ssl_prerequisites = scenario.ssl_prerequisites;
  info.tags = scenario.tags;
  info.created_at = scenario.created_at.to_rfc3339_offset();
  info.updated_at = scenario.updated_at.to_rfc3339_offset();
  return info;
}

ScenarioActivationResult ScenarioActivationResult::from(const state::scenarios::ScenarioActivationReport& r) {
  return {r.passthrough_mode, r.passthrough_source, r.unsatisfied_ssl_hosts, r.warnings};
}

// Takes the summary by value so its strings and lists can be moved out. The conversion can fail
// because the shadowing findings arrive as value trees that must first be read back into typed
// records.
std::expected<ScenarioActivationPreview, std::string> ScenarioActivationPreview::from(
    state::scenarios::ScenarioActivationSummary summary) {
  ScenarioActivationPreview out;
  out.scenario_id = std::move(summary.scenario_id);
  out.scenario_name = std::move(summary.scenario_name);
  out.enabled_rule_count = summary.enabled_rule_count;
  out.disabled_rule_count = summary.disabled_rule_count;
  out.enabled_tools = tool_kinds(summary.enabled_tools);
  out.disabled_tools = tool_kinds(summary.disabled_tools);
  for (const auto& value : summary.shadowed_rules) {
    auto rule = models::json_form::from_value_tree<models::ShadowedRule>(value);
    // One unreadable finding fails the whole preview. With three findings and a bad second one,
    // the first is discarded with the partial result and the third is never read, so a caller
    // can't mistake a shortened list for a complete one.
    if (!rule)
      return std::unexpected(fmt::format("Cannot read a shadowing finding of the preview: {}", rule.error()));
    out.shadowed_rules.push_back(ShadowedRuleInfo::from(*rule));
  }
  if (summary.passthrough) out.passthrough = ScenarioPassthroughInput::from(*summary.passthrough);
  out.unsatisfied_ssl_hosts = std::move(summary.unsatisfied_ssl_hosts);
  out.warnings = std::move(summary.warnings);
  return out;
}

ListScenariosOutput list(const state::AppState& state, const ListScenariosInput& input) {
  const McpListView view = view_or_full(input.view);
  ListScenariosOutput out;
  // The workspace and the view are filled in before the lookup, so a failed answer still says
  // which request it belongs to.
  out.workspace_id = input.workspace_id;
  out.view = echoed_view(view);
  auto registry = state.scenario_registry(input.workspace_id);
  if (!registry) {
    out.error = std::move(registry.error());
    return out;
  }
  out.success = true;
  // Moves only the id out of the registry; the scenarios and shared references read below are
  // separate members and stay intact.
  out.active_scenario_id = std::move(registry->active_scenario_id);
  out.scenarios.reserve(registry->scenarios.size());
  for (const auto& s : registry->scenarios)
    out.scenarios.push_back(ScenarioInfo::make(s, view == McpListView::Compact));
  out.shared_rule_refs = ScenarioRuleRefsInfo::from(registry->shared_rule_refs);
  return out;
}

ScenarioMutationOutput create(state::AppState& state, CreateScenarioInput input) {
  state::scenarios::ScenarioDraft draft;
  // Containment is converted before the state is called, so an invalid mode returns with no
  // scenario created. Without a declaration the draft keeps its own default.
  if (input.passthrough) {
    auto declared = std::move(*input.passthrough).to_passthrough();
    if (!declared) return refused(std::move(declared.error()));
    draft.passthrough = std::move(*declared);
  }
  draft.ssl_prerequisites = std::move(input.ssl_prerequisites);
  draft.tags = std::move(input.tags);
  // Omitted tool states leave the draft's defaults in place rather than switching tools off.
  if (input.initial_tool_states) draft.tool_states = input.initial_tool_states->to_states();
  return mutated(state.create_scenario_with(input.workspace_id, input.metadata.to_metadata(), draft));
}

ScenarioMutationOutput update(state::AppState& state, const UpdateScenarioInput& input) {
  return mutated(state.update_scenario(input.workspace_id, input.scenario_id, input.metadata.to_metadata()));
}

ScenarioMutationOutput duplicate(state::AppState& state, const DuplicateScenarioInput& input) {
  return mutated(state.duplicate_scenario(input.workspace_id, input.scenario_id, input.name));
}

// On success the state operation hands back the active scenario id to report, which is why the
// answer does not use the id from the input.
ScenarioOperationOutput delete_scenario(state::AppState& state, const ScenarioTargetInput& input) {
  ScenarioOperationOutput out;
  auto active = state.delete_scenario(input.workspace_id, input.scenario_id);
  if (!active) {
    out.error = std::move(active.error());
    return out;
  }
  out.success = true;
  out.active_scenario_id = std::move(*active);
  return out;
}

PreviewScenarioActivationOutput preview_activation(state::AppState& state, const ScenarioTargetInput& input) {
  PreviewScenarioActivationOutput out;
  auto summary = state.preview_scenario_activation(input.workspace_id, input.scenario_id);
  if (!summary) {
    out.error = std::move(summary.error());
    return out;
  }
  // Second point of failure: the state may produce a summary that still can't be converted.
  // Success is set only after both steps, so it never accompanies a missing preview.
  auto preview = ScenarioActivationPreview::from(std::move(*summary));
  if (!preview) {
    out.error = std::move(preview.error());
    return out;
  }
  out.success = true;
  out.preview = std::move(*preview);
  return out;
}

ScenarioOperationOutput activate(state::AppState& state, const ScenarioTargetInput& input) {
  ScenarioOperationOutput out;
  auto report = state.activate_scenario(input.workspace_id, input.scenario_id);
  if (!report) {
    out.error = std::move(report.error());
    return out;
  }
  out.success = true;
  // The report is not asked for an id; a successful activation means the requested scenario is now
  // the active one.
  out.active_scenario_id = input.scenario_id;
  out.activation = ScenarioActivationResult::from(*report);
  return out;
}

ScenarioMutationOutput set_passthrough(state::AppState& state, SetScenarioPassthroughInput input) {
  // Stays empty when the input has no passthrough, and that empty value is passed on as the
  // request to clear the declaration. An invalid mode is refused instead, so a typing error can't
  // clear what is stored.
  std::optional<models::ScenarioPassthrough> declaration;
  if (input.passthrough) {
    auto declared = std::move(*input.passthrough).to_passthrough();
    if (!declared) return refused(std::move(declared.error()));
    declaration = std::move(*declared);
  }
  return mutated(state.set_scenario_passthrough(input.workspace_id, input.scenario_id, declaration));
}

ScenarioMutationOutput set_ssl_prerequisites(state::AppState& state,
                                             const SetScenarioSslPrerequisitesInput& input) {
  return mutated(state.set_scenario_ssl_prerequisites(input.workspace_id, input.scenario_id, input.hosts));
}

ScenarioMutationOutput set_tags(state::AppState& state, const SetScenarioTagsInput& input) {
  return mutated(state.set_scenario_tags(input.workspace_id, input.scenario_id, input.tags));
}

}  // namespace corvane::mcp::tools::scenarios
