// Scenario bundles: export, reading, preview, and the staged import with its rollback.

#include "state/bundles/scenario_bundles.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "base/ascii.h"
#include "base/limits.h"
#include "base/run_blocking.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/hosts/passthrough.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/managed_payloads.h"
#include "state/workspaces/workspace_rules.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/file_ops.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/private_paths.h"

namespace corvane::state::scenario_bundles {
namespace {

namespace persistence = storage::persistence;
using models::kind_label;
using models::RuleKind;

// Turns a path into UTF-8 for messages. The conversion is lossy, so its result is passed along as
// the shown text while the file itself is opened through the original path.
std::string path_text(const fs::path& path) {
  return base::to_utf8_lossy(path.native());
}

// A bundle's Map Local entries wrap their rule together with file content, whereas the other kinds
// are plain rules. This pair of overloads lets one generic lambda read the id and name of any
// kind; the non-template overload wins for the wrapped entry.
template <class Rule>
const models::RuleCommon& common_of(const Rule& rule) {
  return rule.common;
}
const models::RuleCommon& common_of(const models::ScenarioBundleMapLocalRule& entry) {
  return entry.rule.common;
}

// Folding covers ASCII letters only: "Login" and "LOGIN" are the same name, but two names that
// differ in the case of a non-ASCII letter are distinct. The preview and the commit both compare
// through here, so they agree on what a collision is.
bool same_name(std::string_view a, std::string_view b) {
  return base::ascii_lowercase(a) == base::ascii_lowercase(b);
}

std::string switched_off_warning(RuleKind kind, std::size_t n) {
  const auto label = kind_label(kind);
  return fmt::format("{} is switched off, so the {} {} {} in this Scenario will not fire.", label, n, label,
                     n == 1 ? "rule" : "rules");
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// A blocking step whose body throws is reported as "{step} task failed: {what}".
template <class T, class F>
std::expected<T, std::string> guarded(std::string_view step, F&& body) {
  // An error the body returns passes through unchanged; only an exception gets the "task failed"
  // wording. Callers therefore handle one kind of failure, and nothing thrown by the body leaves
  // the pool task.
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{} task failed: {}", step, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("{} task failed: {}", step, "unknown error"));
  }
}

// The result is dropped on purpose of the callers' flow: a folder that cannot be removed does not
// turn a finished import into a failure, nor replace the error already being reported.
void remove_tree(const fs::path& folder) {
  (void)persistence::file_ops().remove_all(folder);
}

constexpr std::string_view kScenarioBundle = "Scenario bundle";

// The rules an import of the bundle would add to the workspace.
uint64_t retained_count(const models::ScenarioBundle& bundle, const rule_bundles::RuleSelection& selection) {
  // Counts rule records, not references. A selected reference without a record adds nothing here,
  // and two records under one selected id count as two.
  uint64_t n = 0;
  bundle.rules.for_each([&](RuleKind kind, const auto& list) {
    for (const auto& rule : list)
      if (selection.retains(kind, common_of(rule).id)) ++n;
  });
  return n;
}

}  // namespace

BundleSelection BundleSelection::resolve(const models::ScenarioBundle& bundle,
                                         models::SharedRuleDisposition disposition) {
  // The preview and the preparation each resolve their own selection from the same bundle and
  // disposition, so both see the same set of rules.
  if (disposition == models::SharedRuleDisposition::Omit) return BundleSelection(bundle.scenario_rule_refs);
  return BundleSelection(bundle.shared_rule_refs.union_with(bundle.scenario_rule_refs));
}

std::vector<models::OmittedSharedRule> BundleSelection::omitted_shared_rules(
    const models::ScenarioBundle& bundle) const {
  // The only test is that the selection does not retain the record. A record named by neither
  // reference list is therefore listed as well, even when the shared rules are merged.
  std::vector<models::OmittedSharedRule> out;
  bundle.rules.for_each([&](RuleKind kind, const auto& list) {
    for (const auto& rule : list) {
      const auto& common = common_of(rule);
      if (!retains(kind, common.id)) out.push_back({kind, common.id, common.name});
    }
  });
  return out;
}

std::expected<void, std::string> ensure_bundle_size(const models::ScenarioBundle& bundle) {
  std::string text;
  // The size is measured by building the whole compact text in memory. The reservation and the
  // serialization both sit inside the try, so a failed allocation is also returned as an error.
  try {
    text.reserve(128);
    models::json_form::append_compact(text, bundle);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize Scenario bundle: {}", e.what()));
  }
  // A text of exactly the limit passes; one byte more is refused.
  if (text.size() > base::kBundleLimits.bundle_bytes)
    return std::unexpected(std::string("Scenario bundle exceeds the 128 MiB limit"));
  return {};
}

namespace {

// Must keep the wording of the cannot_read text below, so that a read that throws and a read that
// fails look alike to the user.
std::string cannot_read(std::string_view shown, std::string_view error) {
  return fmt::format("Cannot read Scenario bundle {}: {}", shown, error);
}

// The texts of a Scenario bundle's check and read.
constexpr rule_bundles::BundleFileTexts kScenarioBundleFileTexts{
    .cannot_read = "Cannot read Scenario bundle {}: {}",
    .not_a_file = "Bundle path is not a file: {}",
    .too_large = "Scenario bundle exceeds the 128 MiB limit"};

std::expected<models::ScenarioBundle, std::string> parse_scenario_bundle(std::string_view bytes,
                                                                         std::string_view shown) {
  // Counting works on the raw text and comes before the parse, so a bundle with too many rules is
  // refused before its records are built in memory.
  if (auto counted = rule_bundles::ensure_rule_count(kScenarioBundle, rule_bundles::count_bundle_text(bytes));
      !counted)
    return std::unexpected(std::move(counted.error()));
  auto bundle = models::json_form::from_json_text<models::ScenarioBundle>(bytes);
  if (!bundle)
    return std::unexpected(fmt::format("{} is not a valid Scenario bundle: {}", shown, bundle.error()));
  return std::move(*bundle);
}

// A metadata or file read whose task throws fails as a read, with "background task failed".
template <class T, class F>
std::expected<T, std::string> io_step(std::string_view shown, F&& body) {
  // Unlike guarded, this drops the exception's own text and reports a fixed reason under the name
  // of the file.
  try {
    return body();
  } catch (...) {
    return std::unexpected(cannot_read(shown, "background task failed"));
  }
}

}  // namespace

std::expected<models::ScenarioBundle, std::string> read_scenario_bundle_sync(const fs::path& path) {
  const std::string shown = path_text(path);
  // The check runs first so that a wrong kind of file or an oversized one is refused before its
  // bytes are loaded. No exception is caught here; the awaitable variant wraps the same calls for
  // that.
  if (auto checked = rule_bundles::check_bundle_file(path, shown, kScenarioBundleFileTexts); !checked)
    return std::unexpected(checked.error());
  auto bytes = rule_bundles::read_bundle_file(path, shown, kScenarioBundleFileTexts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_scenario_bundle(*bytes, shown);
}

// The metadata, the bytes and the parsing are one blocking task each, so a failure of one is named
// by its step.
boost::asio::awaitable<std::expected<models::ScenarioBundle, std::string>> read_scenario_bundle(
    base::BlockingPool& pool, fs::path path) {
  // Both the path parameter and this text live in the coroutine frame. The tasks below may capture
  // them by reference because each one is awaited before the coroutine can finish.
  const std::string shown = path_text(path);
  auto checking = base::run_blocking(pool, [&path, &shown] {
    return io_step<void>(
        shown, [&] { return rule_bundles::check_bundle_file(path, shown, kScenarioBundleFileTexts); });
  });
  if (auto checked = co_await std::move(checking); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto reading = base::run_blocking(pool, [&path, &shown] {
    return io_step<std::string>(
        shown, [&] { return rule_bundles::read_bundle_file(path, shown, kScenarioBundleFileTexts); });
  });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The bytes move into the closure, which keeps them alive while the parser works through a view
  // of them.
  auto parsing = base::run_blocking(pool, [bytes = std::move(*bytes), &shown] {
    return guarded<models::ScenarioBundle>("Scenario bundle parsing",
                                           [&] { return parse_scenario_bundle(bytes, shown); });
  });
  co_return co_await std::move(parsing);
}

std::expected<models::ScenarioImportPreview, std::string> preview_scenario_import(
    AppState& state, std::string_view workspace_id, const models::ScenarioBundle& bundle,
    models::SharedRuleDisposition disposition) {
  // Just three things end the preview early: an unknown workspace, an unreadable registry and
  // unreadable rules. Every later finding is collected, so the user sees all problems of a bundle
  // at once.
  if (!state.workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  auto registry = state.scenario_registry(workspace_id);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto rules = state.get_workspace_rules(workspace_id);
  if (!rules) return std::unexpected(std::move(rules.error()));
  const auto selection = BundleSelection::resolve(bundle, disposition);

  models::ScenarioImportPreview preview;
  auto& errors = preview.errors;
  if (bundle.version != models::kBundleVersion)
    errors.push_back(fmt::format("Unsupported Scenario bundle version: {}", bundle.version));
  if (auto metadata = scenarios::validate_scenario_metadata(bundle.metadata); !metadata)
    errors.push_back(metadata.error());
  // Over the count, the checks and lists of each rule and reference are left out: the one refusal
  // says enough, and a finding or an omitted entry per rule would cost more than the bundle.
  const auto counted = rule_bundles::ensure_rule_count(
      kScenarioBundle,
      rule_bundles::count_bundle(bundle.rules, {&bundle.scenario_rule_refs, &bundle.shared_rule_refs}));
  if (!counted) {
    errors.push_back(counted.error());
  } else {
    // Only the rules that would really be added count. With 40 rules in the workspace and a bundle
    // of 10 records of which 6 are retained, the room check gets 40 and 6.
    if (auto room = ensure_workspace_room(rule_count(*rules), retained_count(bundle, selection)); !room)
      errors.push_back(room.error());
    // Measured again although the file reader has a limit, because this function takes a bundle
    // value that need not have come from a file.
    if (auto size = ensure_bundle_size(bundle); !size) errors.push_back(size.error());
  }
  // Runs even when the rule count was refused, since these declarations are not part of that
  // count.
  rule_bundles::validate_declarations(bundle.passthrough, bundle.ssl_prerequisites, bundle.tags, errors);
  if (counted) {
    rule_bundles::validate_bundle_rules(state, bundle.rules, selection, errors);
    // Only the selected references have to resolve. When shared rules are omitted, a shared
    // reference without a record does not make the bundle fail here.
    rule_bundles::validate_refs_resolve(selection.refs(), bundle.rules, errors);
    rule_bundles::validate_external_keys_available(bundle.rules, selection,
                                                   rule_bundles::workspace_external_keys(*rules), errors);
  }
  // Stays empty when the count was refused, which also leaves out the per-rule warnings built from
  // it below.
  if (counted) preview.omitted_shared_rules = selection.omitted_shared_rules(bundle);
  // An uncovered host leads to a warning, not an error, so the import can still go ahead.
  for (const auto& host : bundle.ssl_prerequisites)
    if (!state.is_ssl_enabled_for_request(host, std::nullopt)) preview.unsatisfied_ssl_hosts.push_back(host);

  for (const auto& omitted : preview.omitted_shared_rules)
    preview.warnings.push_back(fmt::format(
        "{} Shared Rule '{}' was omitted; the imported Scenario will not behave like the source without it",
        kind_label(omitted.tool), omitted.rule_name));
  // Counts the selected references of each kind against the bundle's own tool states. A kind with
  // no selected reference gives no warning, whether or not it is switched off.
  for (const RuleKind kind : models::kRuleKinds) {
    const std::size_t n = selection.refs().at(kind).size();
    if (n > 0 && !bundle.tool_states.at(kind)) preview.warnings.push_back(switched_off_warning(kind, n));
  }
  if (!preview.unsatisfied_ssl_hosts.empty())
    preview.warnings.push_back(
        fmt::format("This bundle needs HTTPS decryption for {}, which this machine does not intercept. Add "
                    "the host(s) under "
                    "SSL Proxying, or its HTTPS rules will never match.",
                    join(preview.unsatisfied_ssl_hosts, ", ")));

  // The trimmed name is the one compared, so " Login " collides with an existing "login". A
  // collision only sets a flag here; import_scenario_bundle turns it into a refusal.
  preview.name = std::string(base::trim_white_space(bundle.metadata.name));
  for (const auto& scenario : registry->scenarios)
    if (same_name(scenario.metadata.name, preview.name)) preview.name_collision = true;
  const auto& refs = selection.refs();
  // These values are positional and must follow the order of the fields they fill. They count
  // references, so they match the record counts only once the references have been found to
  // resolve.
  preview.rule_counts = {refs.map_local.size(), refs.breakpoints.size(), refs.block_list.size(),
                         refs.network_conditioning.size(), refs.scripting.size()};
  // Lists a file only if its rule is retained and carries content. A rule named "Users" with the
  // extension "json" is shown as "Users.json", provided safe_extension keeps that extension.
  for (const auto& entry : bundle.rules.map_local)
    if (entry.file_content_base64 && selection.retains(RuleKind::MapLocal, entry.rule.common.id))
      preview.embedded_files.push_back(fmt::format(
          "{}.{}", entry.rule.common.name,
          rule_bundles::safe_extension(
              entry.file_extension ? std::optional<std::string_view>(*entry.file_extension) : std::nullopt)));
  return preview;
}

template <class T>
std::expected<FileReplacement, std::string> json_replacement(const AppState& state,
                                                             std::string_view workspace_id,
                                                             const fs::path& staging_folder,
                                                             std::string_view file_name, const T& value) {
  // The same file name is used in the staging folder and for the workspace target. Only the staged
  // copy is written here; the target path is merely recorded for commit_replacements.
  fs::path staged = staging_folder / file_name;
  std::string text;
  try {
    text = models::json_form::write_pretty(value);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize imported {}: {}", file_name, e.what()));
  }
  // Synced before it can take a rule file's place: a crash after the rename must not leave the
  // workspace with an empty file.
  if (auto written = persistence::write_atomic(staged, text); !written)
    return std::unexpected(
        fmt::format("Failed to stage imported {}: {}", file_name, written.error().message()));
  return FileReplacement{std::move(staged), state.workspace_rule_file(workspace_id, file_name)};
}

// The template body lives in this source file, so other translation units can link only against
// the types instantiated here. A new rule kind needs its own line.
template std::expected<FileReplacement, std::string> json_replacement(
    const AppState&, std::string_view, const fs::path&, std::string_view,
    const std::vector<models::MapLocalRule>&);
template std::expected<FileReplacement, std::string> json_replacement(
    const AppState&, std::string_view, const fs::path&, std::string_view,
    const std::vector<models::BreakpointRule>&);
template std::expected<FileReplacement, std::string> json_replacement(const AppState&, std::string_view,
                                                                      const fs::path&, std::string_view,
                                                                      const std::vector<models::BlockRule>&);
template std::expected<FileReplacement, std::string> json_replacement(
    const AppState&, std::string_view, const fs::path&, std::string_view,
    const std::vector<models::ThrottleRule>&);
template std::expected<FileReplacement, std::string> json_replacement(const AppState&, std::string_view,
                                                                      const fs::path&, std::string_view,
                                                                      const std::vector<models::ScriptRule>&);
template std::expected<FileReplacement, std::string> json_replacement(const AppState&, std::string_view,
                                                                      const fs::path&, std::string_view,
                                                                      const models::ScenarioRegistryPayload&);

void rollback_replacements(const std::vector<AppliedReplacement>& applied) {
  // Undoes the newest replacement first. If A was replaced and then B was created, B is unlinked
  // and A then gets its backup back. Results are ignored, so one failed step does not stop the
  // older ones from being restored. The entries point into the caller's replacement list, which
  // must still be alive.
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    if (!it->backup) {
      (void)persistence::file_ops().unlink(it->replacement->target);
    } else {
      (void)persistence::replace_atomic(it->replacement->target, *it->backup);
    }
  }
}

std::expected<void, std::string> commit_replacements(const std::vector<FileReplacement>& replacements,
                                                     const fs::path& staging_folder) {
  // The backups sit inside the staging folder, so that folder must not be removed until the commit
  // has succeeded or its rollback is over.
  const fs::path backups = staging_folder / "backups";
  std::error_code ec;
  ec = persistence::create_private_folders(backups);
  if (ec) return std::unexpected(fmt::format("Failed to create Scenario import backups: {}", ec.message()));
  // Holds only replacements that have succeeded, in order. If the third of six files fails, it
  // contains two entries, and those two are what the rollback undoes.
  std::vector<AppliedReplacement> applied;
  for (const auto& replacement : replacements) {
    std::optional<fs::path> backup;
    if (fs::exists(fs::status(replacement.target, ec))) {
      if (!replacement.target.has_filename()) {
        rollback_replacements(applied);
        return std::unexpected(std::string("Invalid Scenario import target"));
      }
      // The backup is named by file name alone, so all targets of one call need different file
      // names; otherwise a later backup would overwrite an earlier one.
      backup = backups / replacement.target.filename();
      // A copy, not a move: the workspace keeps its current file in place until the staged one
      // takes over.
      fs::copy_file(replacement.target, *backup, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        rollback_replacements(applied);
        return std::unexpected(fmt::format("Failed to back up Scenario import target: {}", ec.message()));
      }
    }
    if (auto replaced = persistence::replace_atomic(replacement.target, replacement.staged); !replaced) {
      // The failing target is not in the applied list yet, so the rollback would miss it. It is
      // put back here first, then the earlier ones follow. Without a backup there was no file to
      // restore.
      if (backup) (void)persistence::replace_atomic(replacement.target, *backup);
      rollback_replacements(applied);
      return std::unexpected(fmt::format("Failed to commit Scenario import: {}", replaced.error().message()));
    }
    // Recorded only after the replacement succeeded. An empty backup tells the rollback that the
    // target did not exist and has to be unlinked.
    applied.push_back({&replacement, std::move(backup)});
  }
  return {};
}

std::expected<PreparedScenarioImport, std::string> prepare_imported_scenario(
    AppState& state, const models::ScenarioBundle& bundle, const BundleSelection& selection,
    const fs::path& staging_folder) {
  // One reading of the clock serves the staged rules and both scenario timestamps, so a new
  // scenario has equal creation and update times.
  const base::Timestamp base = base::Timestamp::now(state.clock());
  // Payload files are written to the staging folder at this point, so any failure further down
  // leaves files behind. The caller has to remove the folder.
  auto staged = rule_bundles::stage_bundle_rules(bundle.rules, selection, base, staging_folder,
                                                 managed_payload_folder(state.data_dir()));
  if (!staged) return std::unexpected(std::move(staged.error()));
  // These names refer into the staged result, which is why the rules can be moved out of it in the
  // return statement.
  auto& [imported, maps] = *staged;
  models::Scenario scenario;
  scenario.id = base::new_uuid_v4();
  // The preview used this call only to find errors; here its returned value matters, because that
  // is the metadata the scenario stores.
  auto metadata = scenarios::validate_scenario_metadata(bundle.metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  scenario.metadata = std::move(*metadata);
  // The imported rules are fresh copies, so the bundle's references must be translated through the
  // maps made while staging. With a merge the selection also holds the shared references, so those
  // rules become the new scenario's own and the workspace's shared list is left as it was.
  auto refs = maps.map_refs(selection.refs());
  if (!refs) return std::unexpected(std::move(refs.error()));
  scenario.rule_refs = std::move(*refs);
  scenario.tool_states = bundle.tool_states;
  // A bundle without a passthrough section yields a scenario without one; absence is kept apart
  // from an empty section.
  if (bundle.passthrough) {
    auto passthrough = normalize_scenario_passthrough(*bundle.passthrough);
    if (!passthrough) return std::unexpected(std::move(passthrough.error()));
    scenario.passthrough = std::move(*passthrough);
  }
  auto hosts = annotations::normalize_ssl_prerequisites(bundle.ssl_prerequisites);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  scenario.ssl_prerequisites = std::move(*hosts);
  auto tags = annotations::normalize_tags(bundle.tags);
  if (!tags) return std::unexpected(std::move(tags.error()));
  scenario.tags = std::move(*tags);
  scenario.created_at = scenario.updated_at = base;
  return PreparedScenarioImport{std::move(scenario), std::move(imported)};
}

std::expected<models::Scenario, std::string> commit_imported_scenario(
    AppState& state, const WorkspaceWriteGuard& workspace_lock, std::string_view workspace_id,
    PreparedScenarioImport prepared, const fs::path& staging_folder) {
  // The preview ran without the workspace lock, so its answers may be out of date. Existence, name
  // and room are checked again here, where the held lock keeps other holders from changing the
  // workspace before the files are written.
  if (!state.workspace_exists(workspace_id)) return std::unexpected(std::string(kWorkspaceNotFound));
  auto registry = state.scenario_registry(workspace_id);
  if (!registry) return std::unexpected(std::string(kWorkspaceNotFound));
  for (const auto& scenario : registry->scenarios)
    if (same_name(scenario.metadata.name, prepared.scenario.metadata.name))
      return std::unexpected(std::string("A Scenario with this name already exists in the Workspace"));
  auto current = state.workspace_rules_payload_locked(workspace_lock, workspace_id);
  if (!current) return std::unexpected(std::move(current.error()));
  const auto& imported = prepared.rules;
  // Has to come before the merge below, which adds the imported rules to the current ones and
  // would make them count twice.
  if (auto room = ensure_workspace_room(rule_count(*current), models::rule_total(imported)); !room)
    return std::unexpected(std::move(room.error()));
  // The prepared rules are this commit's own: moved, not copied, next to the workspace's.
  models::for_each_rule_kind([&]<class Rule>(std::type_identity<Rule>) {
    // Imported rules go after the existing ones, so the workspace's own rules keep their order and
    // positions.
    auto& to = current->get<Rule>();
    auto& from = prepared.rules.get<Rule>();
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  });
  // Changes a local copy of the registry. The shared one is updated only after the commit, so
  // returning early from here needs no undo in memory. The scenario is copied because it is also
  // the return value.
  registry->scenarios.push_back(prepared.scenario);

  std::vector<FileReplacement> replacements;
  auto stage = [&](std::string_view file, const auto& value) -> std::expected<void, std::string> {
    auto replacement = json_replacement(state, workspace_id, staging_folder, file, value);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    replacements.push_back(std::move(*replacement));
    return {};
  };
  // Starts out as success, and the loop stops at the first kind that cannot be staged, keeping
  // that error.
  std::expected<void, std::string> staged;
  models::for_each_rule_kind_while([&]<class Rule>(std::type_identity<Rule>) {
    staged = stage(models::RuleKindTraits<Rule>::kFile, current->get<Rule>());
    return staged.has_value();
  });
  if (!staged) return std::unexpected(std::move(staged.error()));
  // The scenarios file is staged last and therefore replaced last. If the process stops midway,
  // the workspace may hold rules that no scenario uses, but not a new scenario whose rules were
  // not yet written.
  if (auto s = stage(kScenariosFile, *registry); !s) return std::unexpected(std::move(s.error()));
  // Payloads move to their final place before any rule file is replaced, so the new rule files do
  // not appear ahead of the files they depend on.
  auto moved = rule_bundles::move_staged_payloads(prepared.rules.staged_payloads);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (auto committed = commit_replacements(replacements, staging_folder); !committed) {
    // commit_replacements has already restored the workspace files by now; the payloads moved just
    // before are not among its targets and are taken back here.
    rule_bundles::remove_files(*moved);
    return std::unexpected(std::move(committed.error()));
  }
  // The files hold the lists now; the engine reads them back, so these copies go first.
  *current = {};
  prepared.rules = {};
  {
    // The inner block releases the registry lock before the reload and the event below, so neither
    // runs while it is held. Nothing from here on returns an error: the files are already
    // committed.
    std::unique_lock lock(state.fields().scenario_registries_mu);
    state.fields().scenario_registries.insert_or_assign(std::string(workspace_id), *registry);
  }
  // Takes the backups with it, so there is no way back after this line.
  remove_tree(staging_folder);
  // Only the active workspace is reloaded; for another one, the files and the registry entry are
  // all that change.
  if (state.active_workspace_id() == workspace_id) state.reload_active_workspace_rules_locked(workspace_lock);
  state.emit_scenarios_updated(workspace_id, *registry);
  // A member of a by-value parameter is not moved implicitly on return, so without the explicit
  // move the scenario would be copied.
  return std::move(prepared.scenario);
}

fs::path new_staging_folder(const fs::path& data_dir) {
  // Only builds a path and creates nothing. Each call gives a new name, which keeps parallel
  // imports apart, so one import must call it once and pass the result along.
  return data_dir / fmt::format(".scenario-import-{}", base::new_uuid_v4());
}

boost::asio::awaitable<std::expected<std::pair<models::Scenario, models::ScenarioImportPreview>, std::string>>
import_scenario_bundle(std::shared_ptr<AppState> state, std::string workspace_id,
                       models::ScenarioBundle bundle, models::SharedRuleDisposition disposition) {
  using Result = std::expected<std::pair<models::Scenario, models::ScenarioImportPreview>, std::string>;
  // The reference stays valid because the coroutine keeps its own shared pointer to the state
  // until it ends.
  base::BlockingPool& pool = state->blocking_pool();
  // Shared, so that no step copies a bundle of up to 128 MiB.
  auto shared = std::make_shared<const models::ScenarioBundle>(std::move(bundle));

  auto validate = [state, workspace_id, shared, disposition] {
    return guarded<models::ScenarioImportPreview>("Scenario import validation", [&]() {
      auto preview = preview_scenario_import(*state, workspace_id, *shared, disposition);
      if (!preview) return preview;
      // Checked before the other findings, so a name collision is reported alone even if the
      // bundle has further errors. Otherwise all errors are joined, for example "first; second".
      if (preview->name_collision)
        return std::expected<models::ScenarioImportPreview, std::string>(
            std::unexpected(std::string("A Scenario with this name already exists in the Workspace")));
      if (!preview->errors.empty())
        return std::expected<models::ScenarioImportPreview, std::string>(
            std::unexpected(join(preview->errors, "; ")));
      return preview;
    });
  };
  auto validating = base::run_blocking(pool, std::move(validate));
  auto preview = co_await std::move(validating);
  if (!preview) co_return Result(std::unexpected(std::move(preview.error())));

  // The folder is chosen only after validation, so a refused bundle leaves nothing on disk to
  // remove.
  const fs::path staging = new_staging_folder(state->data_dir());
  auto create = [staging]() -> std::expected<void, std::string> {
    std::error_code ec;
    ec = persistence::create_private_folders(staging);
    if (ec) return std::unexpected(fmt::format("Failed to stage Scenario import: {}", ec.message()));
    return {};
  };
  auto creating = base::run_blocking(pool, std::move(create));
  if (auto created = co_await std::move(creating); !created)
    co_return Result(std::unexpected(std::move(created.error())));

  auto prepare = [state, shared, disposition, staging] {
    return guarded<PreparedScenarioImport>("Scenario import preparation", [&] {
      auto prepared =
          prepare_imported_scenario(*state, *shared, BundleSelection::resolve(*shared, disposition), staging);
      // Removes the folder on the pool when preparation returns an error. If preparation throws
      // instead, this line is skipped, and the removal after the await takes care of it.
      if (!prepared) remove_tree(staging);
      return prepared;
    });
  };
  auto preparing = base::run_blocking(pool, std::move(prepare));
  auto prepared = co_await std::move(preparing);
  // The prepared rules are copies: the bundle's records are not needed past here.
  shared.reset();
  if (!prepared) {
    remove_tree(staging);
    co_return Result(std::unexpected(std::move(prepared.error())));
  }

  // Mutable because the prepared import is moved out of the closure, which means the task can run
  // only once.
  auto commit = [state, workspace_id, staging, prepared = std::move(*prepared)]() mutable {
    auto result = guarded<models::Scenario>("Scenario import commit", [&] {
      // The lock is taken and released within one pool task, so it is not held across an await.
      // The slow validation and preparation run before it, without blocking other changes to the
      // workspace.
      std::lock_guard lock(state->workspace_write_lock());
      return commit_imported_scenario(*state, lock, workspace_id, std::move(prepared), staging);
    });
    // Covers both a returned error and an exception, and runs after the lock has been released.
    if (!result) remove_tree(staging);
    return result;
  };
  auto committing = base::run_blocking(pool, std::move(commit));
  auto scenario = co_await std::move(committing);
  if (!scenario) co_return Result(std::unexpected(std::move(scenario.error())));
  // This preview was computed before the commit; it is handed back as it was and not refreshed.
  co_return Result(std::pair{std::move(*scenario), std::move(*preview)});
}

std::expected<models::ScenarioBundle, std::string> export_scenario_bundle_sync(AppState& state,
                                                                               std::string_view workspace_id,
                                                                               std::string_view scenario_id) {
  auto registry = state.scenario_registry(workspace_id);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Points into the local registry, which is not modified below, so the pointer stays valid for
  // the whole export.
  const models::Scenario* scenario = nullptr;
  for (const auto& s : registry->scenarios)
    if (s.id == scenario_id) {
      scenario = &s;
      break;
    }
  if (!scenario) return std::unexpected(std::string("Scenario not found"));
  // The union makes a rule that is both shared and the scenario's own travel once. With shared a,
  // b and own b, c, the bundle carries a, b, c.
  const auto refs = registry->shared_rule_refs.union_with(scenario->rule_refs);
  auto rules = state.read_workspace_rule_definitions(workspace_id);
  if (!rules) return std::unexpected(std::move(rules.error()));

  models::ScenarioBundle bundle;
  bundle.version = models::kBundleVersion;
  bundle.metadata = scenario->metadata;
  bundle.tool_states = scenario->tool_states;
  bundle.passthrough = scenario->passthrough;
  bundle.ssl_prerequisites = scenario->ssl_prerequisites;
  bundle.tags = scenario->tags;
  // Both lists are stored separately although the records are merged, because the importing side
  // needs the distinction to choose between merging and omitting the shared rules.
  bundle.scenario_rule_refs = scenario->rule_refs;
  bundle.shared_rule_refs = registry->shared_rule_refs;
  // Handled apart from the other kinds, since each record has to be wrapped with its file content,
  // which can fail. Records follow the order of the references, not that of the workspace.
  for (const auto& id : refs.map_local) {
    const auto it = std::find_if(rules->map_local.begin(), rules->map_local.end(),
                                 [&](const auto& r) { return r.common.id == id; });
    if (it == rules->map_local.end())
      return std::unexpected(fmt::format("Map Local rule referenced by Scenario is missing: {}", id));
    auto entry = rule_bundles::embed_map_local_rule(*it);
    if (!entry) return std::unexpected(std::move(entry.error()));
    bundle.rules.map_local.push_back(std::move(*entry));
  }
  // Shared by the four calls below. After the first missing rule it holds the error, and the check
  // inside the loop makes the remaining calls stop without copying more.
  std::expected<void, std::string> missing;
  auto carry = [&](RuleKind kind, const auto& from, auto& to) {
    for (const auto& id : refs.at(kind)) {
      if (!missing) return;
      const auto it =
          std::find_if(from.begin(), from.end(), [&](const auto& r) { return r.common.id == id; });
      if (it == from.end()) {
        missing = std::unexpected(
            fmt::format("{} rule referenced by Scenario is missing: {}", kind_label(kind), id));
        return;
      }
      to.push_back(*it);
    }
  };
  carry(RuleKind::Breakpoints, rules->breakpoints, bundle.rules.breakpoints);
  carry(RuleKind::BlockList, rules->block_list, bundle.rules.block_list);
  carry(RuleKind::NetworkConditioning, rules->network_conditioning, bundle.rules.network_conditioning);
  carry(RuleKind::Scripting, rules->scripting, bundle.rules.scripting);
  if (!missing) return std::unexpected(std::move(missing.error()));
  // Applies the limit that the preview also applies, so a bundle too large to import is refused at
  // export.
  if (auto size = ensure_bundle_size(bundle); !size) return std::unexpected(std::move(size.error()));
  return bundle;
}

boost::asio::awaitable<std::expected<models::ScenarioBundle, std::string>> export_scenario_bundle(
    std::shared_ptr<AppState> state, std::string workspace_id, std::string scenario_id) {
  // The closure owns the strings and a shared pointer to the state, so the task does not depend on
  // the caller's arguments staying alive.
  auto work = [state, workspace_id = std::move(workspace_id), scenario_id = std::move(scenario_id)] {
    return guarded<models::ScenarioBundle>(
        "Scenario export", [&] { return export_scenario_bundle_sync(*state, workspace_id, scenario_id); });
  };
  auto pending = base::run_blocking(state->blocking_pool(), std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace corvane::state::scenario_bundles
