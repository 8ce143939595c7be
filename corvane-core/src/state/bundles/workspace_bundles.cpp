// Workspace bundles: reading, preview, the staged import, and the export.

#include "state/bundles/workspace_bundles.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "base/ascii.h"
#include "base/json_reader.h"
#include "base/limits.h"
#include "base/path_input.h"
#include "base/run_blocking.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/events.h"
#include "state/hosts/passthrough.h"
#include "state/scenarios/scenarios.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/workspace_rules.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/file_ops.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/private_paths.h"
#include "storage/persistence/save.h"

namespace corvane::state::workspace_bundles {
namespace {

// Turns Workspace bundle files into new Workspaces and existing Workspaces into bundle files. On
// the way in, a file is checked, read and parsed, then previewed against the live state; an import
// runs that same preview, goes on only if it lists no errors, stages a complete folder with new
// ids, and commits it under the workspace write lock. On the way out, a snapshot of one Workspace
// becomes a bundle, which is serialized in memory, measured and then written. The coroutines hand
// the blocking work to a pool and the plain functions carry it out, with failures passed along as
// message strings in std::expected.
constexpr std::string_view kWorkspaceFile = "The Workspace file";

namespace persistence = storage::persistence;
using models::kind_label;
using models::RuleKind;

// The conversion may lose characters, so the result is for messages only; file access keeps using
// the path itself.
std::string shown_path(const fs::path& path) {
  return base::to_utf8_lossy(path.native());
}

std::string trimmed(std::string_view text) {
  return std::string(base::trim_white_space(text));
}

// Turns an exception from the body into an error value, while an error the body returns itself
// passes through unchanged. With the step "Workspace export" and an exception saying "disk gone",
// the caller gets "Workspace export task failed: disk gone".
template <class T, class F>
std::expected<T, std::string> guarded_step(std::string_view step, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{} task failed: {}", step, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{} task failed: {}", step, "unknown error"));
  }
}

// Serializing reports failure by throwing and writing by returning an error, so each has its own
// path and message. The text is complete before the file is touched, so a value that cannot be
// serialized writes nothing.
template <class T>
std::expected<void, std::string> write_staged_json(const fs::path& folder, std::string_view file_name,
                                                   const T& value) {
  std::string text;
  try {
    text = models::json_form::write_pretty(value);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize imported {}: {}", file_name, e.what()));
  }
  if (auto written = persistence::write_atomic(folder / file_name, text); !written)
    return std::unexpected(
        fmt::format("Failed to stage imported {}: {}", file_name, written.error().message()));
  return {};
}

}  // namespace

// Parses in order of cost: the rules are counted on the raw text first, so a bundle with too many
// is refused before any model objects are built for it.
std::expected<models::WorkspaceBundle, std::string> parse_workspace_bundle(std::string_view bytes) {
  if (auto counted = rule_bundles::ensure_rule_count(kWorkspaceFile, rule_bundles::count_bundle_text(bytes));
      !counted)
    return std::unexpected(std::move(counted.error()));
  auto bundle = models::json_form::from_json_text<models::WorkspaceBundle>(bytes);
  if (bundle) return std::move(*bundle);
  // Asked only once the parse has failed, so a good Workspace file is not scanned a further time.
  // It merely picks the more helpful message; the result is an error either way.
  if (looks_like_scenario_bundle(bytes))
    return std::unexpected(
        std::string("This is a Scenario file, not a Workspace file. Import it from the Scenario header of "
                    "the Workspace you "
                    "want it in."));
  return std::unexpected(fmt::format("This is not a Corvane Workspace file: {}", bundle.error()));
}

namespace {

// The probe record of looks_like_scenario_bundle: an object holding "scenarioRuleRefs", whatever its
// value (which is discarded); other keys are ignored. Read through without a tree, which for a
// bundle near the size limit would cost many times it.
struct ScenarioBundleShape {
  // Only a key of the outermost object counts. {"scenarioRuleRefs":null} matches, because the
  // value is skipped unseen, while {"a":{"scenarioRuleRefs":1}} does not, because the inner object
  // is skipped as a value.
  static std::optional<ScenarioBundleShape> read(std::string_view bytes) {
    base::JsonReader r(bytes);
    if (!r.begin_object()) return std::nullopt;
    bool found = false;
    for (;;) {
      // The result has two levels: an empty outer one means the text could not be read, an empty
      // inner one means the object has ended.
      auto key = r.next_key();
      if (!key) return std::nullopt;
      if (!*key) break;
      // The loop carries on after a match, so text that breaks off or turns invalid further along
      // is still rejected.
      if (**key == "scenarioRuleRefs") found = true;
      if (!r.skip_value()) return std::nullopt;
    }
    if (!r.finish() || !found) return std::nullopt;
    return ScenarioBundleShape{};
  }
};

}  // namespace

bool looks_like_scenario_bundle(std::string_view bytes) {
  return ScenarioBundleShape::read(bytes).has_value();
}

namespace {

// Gives the same wording as the cannot_read text of kWorkspaceFileTexts, so a read that throws
// looks to the user like one that fails in the ordinary way.
std::string cannot_read(std::string_view shown, std::string_view error) {
  return fmt::format("Cannot read {}: {}", shown, error);
}

// The texts of a Workspace file's check and read.
constexpr rule_bundles::BundleFileTexts kWorkspaceFileTexts{
    .cannot_read = "Cannot read {}: {}",
    .not_a_file = "{} is not a file",
    .too_large = "The Workspace file exceeds the 128 MiB limit"};

// A metadata or file read whose task throws fails as a read, with "background task failed".
template <class T, class F>
std::expected<T, std::string> io_step(std::string_view shown, F&& body) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(cannot_read(shown, "background task failed"));
  }
}

}  // namespace

// Runs check, read and parse on the calling thread. Unlike the coroutine below, it does not run
// check_path_input or wrap exceptions, so one thrown by a step reaches the caller.
std::expected<models::WorkspaceBundle, std::string> read_workspace_bundle_sync(const fs::path& path) {
  const std::string shown = shown_path(path);
  if (auto checked = rule_bundles::check_bundle_file(path, shown, kWorkspaceFileTexts); !checked)
    return std::unexpected(checked.error());
  auto bytes = rule_bundles::read_bundle_file(path, shown, kWorkspaceFileTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_workspace_bundle(*bytes);
}

// The metadata, the bytes and the parsing are one blocking task each, so a failure of one is named
// by its step.
boost::asio::awaitable<std::expected<models::WorkspaceBundle, std::string>> read_workspace_bundle(
    base::BlockingPool& pool, std::string path) {
  // The text is checked before it becomes a path and before anything is queued on the pool.
  if (auto plain = base::check_path_input(path, "Bundle"); !plain)
    co_return std::unexpected(std::move(plain.error()));
  const fs::path file(path);
  const std::string shown = shown_path(file);
  // The references stay valid because file and shown live in the coroutine frame and the task is
  // awaited before the coroutine moves on. The read below relies on the same.
  auto checking = base::run_blocking(pool, [&file, &shown] {
    return io_step<void>(shown,
                         [&] { return rule_bundles::check_bundle_file(file, shown, kWorkspaceFileTexts); });
  });
  if (auto checked = co_await std::move(checking); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto reading = base::run_blocking(pool, [&file, &shown] {
    return io_step<std::string>(
        shown, [&] { return rule_bundles::read_bundle_file(file, shown, kWorkspaceFileTexts); });
  });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The task owns the bytes, moved in rather than copied, since a bundle can be large. Errors from
  // parsing keep their own text; only an exception is reported under the step name.
  auto parsing = base::run_blocking(pool, [bytes = std::move(*bytes)] {
    return guarded_step<models::WorkspaceBundle>("Workspace file parsing",
                                                 [&] { return parse_workspace_bundle(bytes); });
  });
  co_return co_await std::move(parsing);
}

// Appends every finding instead of stopping at the first, so the user sees all problems at once.
// Findings about one Scenario gather in own and then get its name in front, as in "Scenario 'QA':
// Scenario names must be unique".
void validate_bundle_scenarios(const models::WorkspaceBundle& bundle, std::vector<std::string>& errors) {
  // Returns at once, otherwise the missing active Scenario would be reported as a second error
  // with the same cause.
  if (bundle.scenarios.empty()) {
    errors.push_back("The Workspace bundle contains no Scenarios");
    return;
  }
  // The ids are views into the bundle, which does not change during the loop. The names are owned
  // strings, because each is a lowercased temporary.
  std::set<std::string_view> ids;
  std::set<std::string> names;
  for (const auto& scenario : bundle.scenarios) {
    // The import maps old ids to new ones and finds the active Scenario by id, so two Scenarios
    // sharing one id would make that choice ambiguous.
    if (!ids.insert(scenario.id).second)
      errors.push_back(fmt::format("Duplicate Scenario id: {}", scenario.id));
    std::vector<std::string> own;
    // Names are compared after validation and without regard to ASCII case, so "Login" and "LOGIN"
    // clash, while letters outside ASCII must match exactly. A Scenario with invalid metadata
    // reserves no name.
    if (auto metadata = scenarios::validate_scenario_metadata(scenario.metadata); !metadata) {
      own.push_back(metadata.error());
    } else if (!names.insert(base::ascii_lowercase(metadata->name)).second) {
      own.push_back("Scenario names must be unique");
    }
    rule_bundles::validate_declarations(scenario.passthrough, scenario.ssl_prerequisites, scenario.tags, own);
    rule_bundles::validate_refs_resolve(scenario.rule_refs, bundle.rules, own);
    // Taken from the raw metadata, because the validated form does not exist when validation
    // failed.
    const std::string name = trimmed(scenario.metadata.name);
    for (const auto& message : own) errors.push_back(fmt::format("Scenario '{}': {}", name, message));
  }
  const bool active_present = std::any_of(bundle.scenarios.begin(), bundle.scenarios.end(),
                                          [&](const auto& s) { return s.id == bundle.active_scenario_id; });
  if (!active_present)
    errors.push_back(fmt::format("The active Scenario {} is not in the bundle", bundle.active_scenario_id));
}

// The set makes the result sorted and free of duplicates: two Scenarios that need the same host
// give one entry. A list that cannot be normalized adds no hosts here.
std::vector<std::string> declared_ssl_hosts(const models::WorkspaceBundle& bundle) {
  std::set<std::string> hosts;
  for (const auto& scenario : bundle.scenarios)
    if (auto normal = annotations::normalize_ssl_prerequisites(scenario.ssl_prerequisites))
      hosts.insert(normal->begin(), normal->end());
  return {hosts.begin(), hosts.end()};
}

// Produces warnings only, which do not stop an import. The shared references are joined with the
// Scenario's own before counting, so a Scenario with no rules of its own is still warned about
// when the shared ones depend on a tool it has switched off.
std::vector<std::string> disabled_tool_warnings_by_scenario(const models::WorkspaceBundle& bundle) {
  std::vector<std::string> out;
  for (const auto& scenario : bundle.scenarios) {
    const auto refs = bundle.shared_rule_refs.union_with(scenario.rule_refs);
    for (const RuleKind kind : models::kRuleKinds) {
      const std::size_t n = refs.at(kind).size();
      if (n == 0 || scenario.tool_states.at(kind)) continue;
      const auto label = kind_label(kind);
      out.push_back(
          fmt::format("Scenario '{}': {} is switched off, so the {} {} {} in this Scenario will not fire.",
                      trimmed(scenario.metadata.name), label, n, label, n == 1 ? "rule" : "rules"));
    }
  }
  return out;
}

// Gathers everything the user should know before importing. import_workspace_bundle runs it again
// and refuses when errors is not empty; warnings and unsatisfied SSL hosts are informative only.
models::WorkspaceImportPreview preview_workspace_import(const AppState& state,
                                                        const models::WorkspaceBundle& bundle) {
  models::WorkspaceImportPreview preview;
  auto& errors = preview.errors;
  // A wrong version is recorded but does not end the preview, so the remaining checks, warnings
  // and counts are still filled in.
  if (bundle.version != models::kBundleVersion)
    errors.push_back(fmt::format("Unsupported Workspace bundle version: {}", bundle.version));
  // Over the count, the checks of each rule and reference are not run: the one refusal says enough.
  const auto counted = rule_bundles::ensure_rule_count(
      kWorkspaceFile, rule_bundles::count_bundle(bundle.rules, {&bundle.shared_rule_refs}));
  if (!counted) {
    errors.push_back(counted.error());
  } else {
    validate_bundle_scenarios(bundle, errors);
    // Collected separately so that each message can be marked as belonging to the shared
    // references instead of a Scenario.
    std::vector<std::string> shared;
    rule_bundles::validate_refs_resolve(bundle.shared_rule_refs, bundle.rules, shared);
    for (const auto& message : shared) errors.push_back(fmt::format("Shared Rules: {}", message));
    // The import passes the same kind of selection to stage_bundle_rules, so the rules checked
    // here are the ones that would be staged.
    const rule_bundles::AllRules all;
    rule_bundles::validate_bundle_rules(state, bundle.rules, all, errors);
    rule_bundles::validate_external_keys_available(bundle.rules, all, {}, errors);
  }
  preview.warnings = disabled_tool_warnings_by_scenario(bundle);
  for (const auto& host : declared_ssl_hosts(bundle))
    if (!state.is_ssl_enabled_for_request(host, std::nullopt)) preview.unsatisfied_ssl_hosts.push_back(host);
  if (!preview.unsatisfied_ssl_hosts.empty()) {
    std::string hosts;
    // The separator is left out while the text is still empty, so hosts a and b give "a, b" with
    // no leading comma.
    for (const auto& host : preview.unsatisfied_ssl_hosts) hosts += (hosts.empty() ? "" : ", ") + host;
    preview.warnings.push_back(
        fmt::format("This Workspace needs HTTPS decryption for {}, which this machine does not intercept. "
                    "Add the host(s) "
                    "under SSL Proxying, or its HTTPS rules will never match.",
                    hosts));
  }
  preview.name = trimmed(bundle.name);
  preview.scenario_count = bundle.scenarios.size();
  // The counts are given by position, so their order has to stay in step with the declaration of
  // rule_counts.
  preview.rule_counts = {bundle.rules.map_local.size(), bundle.rules.breakpoints.size(),
                         bundle.rules.block_list.size(), bundle.rules.network_conditioning.size(),
                         bundle.rules.scripting.size()};
  // Tests only whether content is present, so a rule that embeds an empty file is counted too.
  preview.embedded_files = static_cast<uint64_t>(
      std::count_if(bundle.rules.map_local.begin(), bundle.rules.map_local.end(),
                    [](const auto& entry) { return entry.file_content_base64.has_value(); }));
  return preview;
}

// Builds the stored Scenario from the normalized form of each declaration, not from the bundle's
// raw values, and stops at the first one that fails. The bundle's id is not kept;
// prepare_imported_workspace records which new id replaced it.
std::expected<models::Scenario, std::string> imported_scenario(const models::WorkspaceBundleScenario& source,
                                                               const rule_bundles::RuleIdMaps& maps,
                                                               base::Timestamp base) {
  models::Scenario scenario;
  scenario.id = base::new_uuid_v4();
  auto metadata = scenarios::validate_scenario_metadata(source.metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  scenario.metadata = std::move(*metadata);
  // The references still name rule ids from the bundle. The maps translate them to the ids given
  // to the staged copies, without which the Scenario would point at rules this Workspace does not
  // have.
  auto refs = maps.map_refs(source.rule_refs);
  if (!refs) return std::unexpected(std::move(refs.error()));
  scenario.rule_refs = std::move(*refs);
  // A Scenario without passthrough settings stays without them, rather than getting an empty host
  // list.
  if (source.passthrough) {
    auto hosts = normalize_allow_hosts(source.passthrough->allow_hosts);
    if (!hosts) return std::unexpected(std::move(hosts.error()));
    scenario.passthrough = models::ScenarioPassthrough{source.passthrough->mode, std::move(*hosts)};
  }
  auto prerequisites = annotations::normalize_ssl_prerequisites(source.ssl_prerequisites);
  if (!prerequisites) return std::unexpected(std::move(prerequisites.error()));
  scenario.ssl_prerequisites = std::move(*prerequisites);
  auto tags = annotations::normalize_tags(source.tags);
  if (!tags) return std::unexpected(std::move(tags.error()));
  scenario.tags = std::move(*tags);
  scenario.tool_states = source.tool_states;
  scenario.created_at = scenario.updated_at = base;
  return scenario;
}

// Writes one file for each rule kind, then the Scenario registry and the tool states, stopping at
// the first failure. A partly written folder is left for the caller, which removes the whole
// staging folder.
std::expected<void, std::string> write_staged_workspace(const fs::path& folder,
                                                        const rule_bundles::ImportedRules& rules,
                                                        const models::ScenarioRegistryPayload& registry,
                                                        const models::ScenarioToolStates& tools) {
  std::error_code ec;
  ec = persistence::create_private_folders(folder);
  if (ec) return std::unexpected(fmt::format("Failed to stage Workspace import: {}", ec.message()));
  // Starts out as success; the callback overwrites it for each kind and ends the walk by returning
  // false at the first error, which then survives to the check below.
  std::expected<void, std::string> written;
  models::for_each_rule_kind_while([&]<class Rule>(std::type_identity<Rule>) {
    written = write_staged_json(folder, models::RuleKindTraits<Rule>::kFile, rules.get<Rule>());
    return written.has_value();
  });
  if (!written) return written;
  if (auto w = write_staged_json(folder, kScenariosFile, registry); !w) return w;
  return write_staged_json(folder, kToolsEnabledFile, models::ToolsEnabledConfig{tools});
}

// Builds everything the commit needs without adding anything to the live registries. The ids are
// new, so importing the same bundle twice gives two independent Workspaces.
std::expected<PreparedWorkspaceImport, std::string> prepare_imported_workspace(
    AppState& state, const models::WorkspaceBundle& bundle, std::string name,
    const fs::path& staging_folder) {
  // Read once and passed on, so the Workspace, its Scenarios and its staged rules all take their
  // times from the same moment.
  const base::Timestamp base = base::Timestamp::now(state.clock());
  // Needs both folders: files are staged in the first, while the second is the managed payload
  // folder of the data directory. The moves are listed in staged_payloads and carried out only by
  // the commit.
  auto staged = rule_bundles::stage_bundle_rules(bundle.rules, rule_bundles::AllRules{}, base, staging_folder,
                                                 managed_payload_folder(state.data_dir()));
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto& [imported, maps] = *staged;
  models::ScenarioRegistryPayload registry;
  registry.version = 1;
  std::map<std::string, std::string, std::less<>> scenario_ids;
  std::optional<models::ScenarioToolStates> tools;
  for (const auto& source : bundle.scenarios) {
    auto scenario = imported_scenario(source, maps, base);
    if (!scenario) return std::unexpected(std::move(scenario.error()));
    scenario_ids.insert_or_assign(source.id, scenario->id);
    // The new Workspace starts with the tool switches of its active Scenario; these are written to
    // the tools file beside the registry.
    if (source.id == bundle.active_scenario_id) tools = scenario->tool_states;
    registry.scenarios.push_back(std::move(*scenario));
  }
  const auto active = scenario_ids.find(bundle.active_scenario_id);
  // The preview reports this too, but the function does not depend on the preview having run.
  if (active == scenario_ids.end() || !tools)
    return std::unexpected(std::string("The bundle's active Scenario is missing"));
  registry.active_scenario_id = active->second;
  auto shared = maps.map_refs(bundle.shared_rule_refs);
  if (!shared) return std::unexpected(std::move(shared.error()));
  registry.shared_rule_refs = std::move(*shared);
  // A subfolder, not the staging folder itself: the commit renames it away whole, and whatever
  // else was staged can still be removed afterwards.
  const fs::path folder = staging_folder / "workspace";
  if (auto written = write_staged_workspace(folder, imported, registry, *tools); !written)
    return std::unexpected(std::move(written.error()));
  models::Workspace workspace{base::new_uuid_v4(), std::move(name), base, base};
  return PreparedWorkspaceImport{std::move(workspace), std::move(registry), folder,
                                 std::move(imported.staged_payloads)};
}

// Commits in the order payload files, folder, registry file, memory, events, undoing the earlier
// disk steps when one of the next two fails. The caller's lock matters because the list of
// Workspaces is read, extended and written back; a second writer in between would lose an entry.
std::expected<models::Workspace, std::string> commit_imported_workspace(AppState& state,
                                                                        PreparedWorkspaceImport prepared) {
  auto moved = rule_bundles::move_staged_payloads(prepared.staged_payloads);
  if (!moved) return std::unexpected(std::move(moved.error()));
  const fs::path target = state.workspace_folder(prepared.workspace.id);
  std::error_code ec;
  // Only the parent is created. The target itself must not exist, since the rename refuses to
  // replace anything.
  ec = persistence::create_private_folders(target.parent_path());
  if (!ec) {
    if (auto renamed = persistence::file_ops().rename_noreplace(prepared.staged_folder, target)) ec = renamed;
  }
  if (ec) {
    // The payload files have already left the staging folder, so the caller's cleanup would miss
    // them. The staged folder is still in place and goes with that cleanup.
    rule_bundles::remove_files(*moved);
    return std::unexpected(fmt::format("Failed to commit Workspace import: {}", ec.message()));
  }
  // Extends a copy, so the list in memory stays as it was if the write fails.
  WorkspacesPayload registry = state.workspaces_payload();
  registry.workspaces.push_back(prepared.workspace);
  auto written = persistence::write_json_sync(
      state.data_dir() / kWorkspacesFile, registry, "workspaces registry",
      [](const WorkspacesPayload& p) -> persistence::Serialized { return workspaces_file_text(p); });
  // The registry file was not updated, so the moved folder and payloads would belong to no listed
  // Workspace; both are taken away again.
  if (!written) {
    (void)persistence::file_ops().remove_all(target);
    rule_bundles::remove_files(*moved);
    return std::unexpected(std::move(written.error()));
  }
  {
    // The Scenario registry is stored before the Workspace is listed, so whoever finds the
    // Workspace in the list can also find its registry; build_workspace_bundle reports "not found"
    // unless it has both. Each lock is released before the next is taken.
    std::unique_lock lock(state.fields().scenario_registries_mu);
    state.fields().scenario_registries.insert_or_assign(prepared.workspace.id, std::move(prepared.registry));
  }
  {
    std::unique_lock lock(state.fields().workspaces_mu);
    state.fields().workspaces.push_back(prepared.workspace);
  }
  // Sent after both locks are released and both maps are up to date, so the payload read here
  // already includes the new Workspace.
  state.events().emit_with("workspaces:updated", [&] { return state.workspaces_payload(); });
  if (auto* sink = state.events().sink()) sink->menus_changed();
  return std::move(prepared.workspace);
}

boost::asio::awaitable<std::expected<models::Workspace, std::string>> import_workspace_bundle(
    std::shared_ptr<AppState> state, models::WorkspaceBundle bundle, std::optional<std::string> name) {
  using Result = std::expected<models::Workspace, std::string>;
  // A given name takes full precedence: if it is invalid the import fails, with no fallback to the
  // bundle's name. This is settled before any work is queued.
  auto normal = normalize_workspace_name(name ? *name : bundle.name);
  if (!normal) co_return Result(std::unexpected(std::move(normal.error())));
  base::BlockingPool& pool = state->blocking_pool();
  // One immutable copy serves both the validation and the staging task, and lives until the last
  // of them is done.
  auto shared = std::make_shared<const models::WorkspaceBundle>(std::move(bundle));

  auto validate = [state, shared] {
    return guarded_step<models::WorkspaceImportPreview>("Workspace import validation", [&] {
      return std::expected<models::WorkspaceImportPreview, std::string>(
          preview_workspace_import(*state, *shared));
    });
  };
  auto validating = base::run_blocking(pool, std::move(validate));
  auto preview = co_await std::move(validating);
  if (!preview) co_return Result(std::unexpected(std::move(preview.error())));
  // The state may have changed since the user saw a preview, so this fresh result decides. Several
  // errors become one message, separated by "; ".
  if (!preview->errors.empty()) {
    std::string joined;
    for (const auto& e : preview->errors) joined += (joined.empty() ? "" : "; ") + e;
    co_return Result(std::unexpected(std::move(joined)));
  }

  // The new id keeps simultaneous imports apart. The folder lies in the data directory because the
  // commit renames part of it into place, and a rename does not work across file systems.
  const fs::path staging = state->data_dir() / fmt::format(".workspace-import-{}", base::new_uuid_v4());
  auto run = [state, shared, staging, name = std::move(*normal)]() mutable -> Result {
    std::error_code ec;
    ec = persistence::create_private_folders(staging);
    if (ec) return std::unexpected(fmt::format("Failed to stage Workspace import: {}", ec.message()));
    // The inner function gathers every outcome in one value, and guarded_step turns exceptions
    // into errors, so the removal below runs after success and failure alike.
    auto result = [&]() -> Result {
      auto prepared = guarded_step<PreparedWorkspaceImport>("Workspace import staging", [&] {
        return prepare_imported_workspace(*state, *shared, std::move(name), staging);
      });
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      return guarded_step<models::Workspace>("Workspace import commit", [&] {
        // Taken for the commit only. Staging can be slow and works in a folder of its own, so
        // other changes to Workspaces need not wait for it.
        std::lock_guard lock(state->workspace_write_lock());
        return commit_imported_workspace(*state, std::move(*prepared));
      });
    }();
    (void)persistence::file_ops().remove_all(staging);
    return result;
  };
  auto running = base::run_blocking(pool, std::move(run));
  co_return co_await std::move(running);
}

// The whole text is built in memory first, so its size is known before the target file is touched.
std::expected<void, std::string> write_workspace_bundle(const fs::path& path,
                                                        const models::WorkspaceBundle& bundle) {
  std::string text;
  text.reserve(128);
  try {
    models::JsonWriter w(text, true);
    models::json_form::write_value(w, bundle);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize Workspace bundle: {}", e.what()));
  }
  // A text of exactly the limit is still written; one byte more is refused. Without this check an
  // export could produce a file that the import would turn down for its size.
  if (text.size() > base::kBundleLimits.bundle_bytes)
    return std::unexpected(
        std::string("This Workspace is too large to export: the file would exceed the 128 MiB limit"));
  if (auto written = persistence::write_atomic(path, text); !written)
    return std::unexpected(
        fmt::format("Failed to write {}: {}", shown_path(path), written.error().message()));
  return {};
}

// Copies rules, name and Scenario registry inside one snapshot callback, so they belong together,
// and does the slower embedding of files after it has returned.
std::expected<models::WorkspaceBundle, std::string> build_workspace_bundle(AppState& state,
                                                                           std::string_view workspace_id) {
  struct Snapshot {
    WorkspaceRulesPayload rules;
    std::optional<std::string> name;
    std::optional<models::ScenarioRegistryPayload> registry;
  };
  auto snapshot = state.with_workspace_rules_snapshot(
      workspace_id, [&](const WorkspaceWriteGuard&, std::string id, WorkspaceRulesPayload rules) {
        Snapshot s{std::move(rules), std::nullopt, std::nullopt};
        // Looks up by the id handed to the callback, the one the rules were taken for, not by the
        // text the caller passed in.
        for (const auto& w : state.workspaces())
          if (w.id == id) s.name = w.name;
        if (auto registry = state.scenario_registry(id)) s.registry = std::move(*registry);
        return s;
      });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // A Workspace lacking either its list entry or its registry is treated as not found, instead of
  // being exported in part.
  if (!snapshot->name || !snapshot->registry) return std::unexpected(std::string(kWorkspaceNotFound));
  models::WorkspaceBundle bundle;
  // Map Local rules refer to files, so each is converted to an entry that can carry its content.
  // One that cannot be embedded fails the whole export; the other kinds are moved over unchanged.
  for (auto& rule : snapshot->rules.map_local) {
    auto entry = rule_bundles::embed_map_local_rule(std::move(rule));
    if (!entry) return std::unexpected(std::move(entry.error()));
    bundle.rules.map_local.push_back(std::move(*entry));
  }
  bundle.name = std::move(*snapshot->name);
  bundle.active_scenario_id = snapshot->registry->active_scenario_id;
  // The ids are kept, so the references inside the bundle still resolve; new ones are given on
  // import. The fields are filled by position and must follow the order of
  // WorkspaceBundleScenario. Creation and update times are left out, as the import sets its own.
  for (auto& s : snapshot->registry->scenarios)
    bundle.scenarios.push_back(models::WorkspaceBundleScenario{
        std::move(s.id), std::move(s.metadata), std::move(s.rule_refs), s.tool_states,
        std::move(s.passthrough), std::move(s.ssl_prerequisites), std::move(s.tags)});
  bundle.shared_rule_refs = std::move(snapshot->registry->shared_rule_refs);
  bundle.rules.breakpoints = std::move(snapshot->rules.breakpoints);
  bundle.rules.block_list = std::move(snapshot->rules.block_list);
  bundle.rules.network_conditioning = std::move(snapshot->rules.network_conditioning);
  bundle.rules.scripting = std::move(snapshot->rules.scripting);
  return bundle;
}

// Builds and writes as two pool tasks under the same step name, so an exception in either reads
// "Workspace export task failed".
boost::asio::awaitable<std::expected<void, std::string>> export_workspace_bundle(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string path) {
  if (auto plain = base::check_path_input(path, "Export"); !plain)
    co_return std::unexpected(std::move(plain.error()));
  auto build = [state, workspace_id = std::move(workspace_id)] {
    return guarded_step<models::WorkspaceBundle>(
        "Workspace export", [&] { return build_workspace_bundle(*state, workspace_id); });
  };
  auto building = base::run_blocking(state->blocking_pool(), std::move(build));
  auto bundle = co_await std::move(building);
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  // Checked once the bundle exists, so an unknown Workspace is reported ahead of a relative path.
  // Nothing has been written by then.
  if (!fs::path(path).is_absolute())
    co_return std::unexpected(fmt::format("Export path must be absolute: {}", path));
  auto write = [path = fs::path(path), bundle = std::move(*bundle)] {
    return guarded_step<void>("Workspace export", [&] { return write_workspace_bundle(path, bundle); });
  };
  auto writing = base::run_blocking(state->blocking_pool(), std::move(write));
  co_return co_await std::move(writing);
}

}  // namespace corvane::state::workspace_bundles
