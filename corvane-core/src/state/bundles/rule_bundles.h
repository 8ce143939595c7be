#pragma once
// What every bundle import and export does with rules: which rules of a bundle an import carries,
// their copies under fresh ids and import stamps, the translation of references to those ids, the
// checks a preview runs on a bundle's rules and declarations, and the life of an embedded Map Local
// file (read and encoded at export, decoded into the import's staging folder, moved into the managed
// payload folder at commit). Nothing on disk is ever named from bundle text.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/timestamp.h"
#include "models/bundle_rules.h"
#include "models/per_rule_kind.h"
#include "models/rule_common.h"
#include "models/rule_kind.h"
#include "models/workspace.h"

namespace corvane::state {
class AppState;
struct WorkspaceRulesPayload;
}  // namespace corvane::state

namespace corvane::state::rule_bundles {

namespace fs = std::filesystem;

// Which rules of a bundle an import carries.
class RuleSelection {
 public:
  virtual ~RuleSelection() = default;
  virtual bool retains(models::RuleKind kind, std::string_view rule_id) const = 0;
};

class AllRules final : public RuleSelection {
 public:
  bool retains(models::RuleKind, std::string_view) const override { return true; }
};

// The rules the listed ids name, per kind.
class RefsSelection : public RuleSelection {
 public:
  explicit RefsSelection(models::ScenarioRuleRefs refs);
  bool retains(models::RuleKind kind, std::string_view rule_id) const override;
  const models::ScenarioRuleRefs& refs() const { return refs_; }

 private:
  models::ScenarioRuleRefs refs_;
  std::array<std::set<std::string, std::less<>>, models::kRuleKindCount> ids_;
};

// A staged payload: (file in the staging folder, its final place in the managed payload folder).
using StagedPayload = std::pair<fs::path, fs::path>;

struct ImportedRules : models::RuleLists {
  std::vector<StagedPayload> staged_payloads;
};

// Per kind, bundle id -> new id.
struct RuleIdMaps {
  std::array<std::unordered_map<std::string, std::string>, models::kRuleKindCount> maps;

  // Each id once (its first occurrence), translated; "{label} reference has no bundled definition:
  // {id}" for the first id the kind's map lacks.
  std::expected<models::ScenarioRuleRefs, std::string> map_refs(const models::ScenarioRuleRefs& refs) const;
};

// The base plus `index` milliseconds.
base::Timestamp import_stamp(base::Timestamp base, uint64_t index);

// The identity an import gives a copied rule record: the new id, and both times set to its stamp.
// Nothing else of the rule changes.
struct BundleRuleTimestamps {
  template <class Rule>
  requires requires(Rule& rule) { rule.common; }
  static void reset_identity(Rule& rule, std::string id, base::Timestamp stamp) {
    rule.common.id = std::move(id);
    rule.common.created_at = rule.common.updated_at = stamp;
  }
};

// Priority descending (none counts as 0), then createdAt ascending, then id by bytes; stable.
template <class Rule>
void sort_import_order(std::vector<const Rule*>& rules);

// Appends a fresh copy of every retained rule, in import order, stamped from `base`.
template <class Rule>
void clone_rules_with_fresh_ids(const std::vector<Rule>& rules, std::vector<Rule>& out,
                                std::unordered_map<std::string, std::string>& ids, base::Timestamp base,
                                const RuleSelection& selection, models::RuleKind kind);

// Copies the retained rules under fresh ids and writes each local-file Map Local payload into the
// staging folder as "map-local-{new id}.{safe extension}", pointing the rule at its place in the
// managed folder. Blocking; an error leaves written payloads in the staging folder for the caller.
std::expected<std::pair<ImportedRules, RuleIdMaps>, std::string> stage_bundle_rules(
    const models::ScenarioBundleRules& rules, const RuleSelection& selection, base::Timestamp base,
    const fs::path& staging_folder, const fs::path& managed_folder);

std::expected<void, std::string> normalize_imported_rule_annotations(ImportedRules& rules);

// --- the rule-count limit ---
// What a bundle carries: its rules (the five lists of "rules" together), and the ids of its longest
// reference list (each of "scenarioRuleRefs" and "sharedRuleRefs" counted over its five kinds).
struct BundleCounts {
  uint64_t rules = 0;
  uint64_t refs = 0;
};
// Counted from the text alone, building no record and no tree, so a bundle over the limit is refused
// before it costs its records' memory. Text of another shape counts what it can: the record reader
// then gives its own message.
BundleCounts count_bundle_text(std::string_view text);
BundleCounts count_bundle(const models::ScenarioBundleRules& rules,
                          std::initializer_list<const models::ScenarioRuleRefs*> refs);
// "{what} exceeds the {limit} rule limit: it holds {n} rules" (or "{n} rule references").
std::expected<void, std::string> ensure_rule_count(std::string_view what, const BundleCounts& counts);

// --- checks; each appends to `errors` and never stops early ---
void validate_declarations(const std::optional<models::ScenarioPassthrough>& passthrough,
                           const std::vector<std::string>& ssl_prerequisites,
                           const std::map<std::string, std::string>& tags, std::vector<std::string>& errors);
void validate_refs_resolve(const models::ScenarioRuleRefs& refs, const models::ScenarioBundleRules& rules,
                           std::vector<std::string>& errors);
// key -> (kind, rule name)
using ExternalKeys = std::map<std::string, std::pair<models::RuleKind, std::string>, std::less<>>;
ExternalKeys workspace_external_keys(const WorkspaceRulesPayload& rules);
void validate_external_keys_available(const models::ScenarioBundleRules& rules,
                                      const RuleSelection& selection, const ExternalKeys& workspace_keys,
                                      std::vector<std::string>& errors);
// Duplicate ids within a kind (every rule), each retained rule's own check, and the embedded file of
// each retained local-file Map Local rule (its Base64 length before decoding, then its decoded size).
void validate_bundle_rules(const AppState& state, const models::ScenarioBundleRules& rules,
                           const RuleSelection& selection, std::vector<std::string>& errors);

// --- Map Local payloads ---
std::string safe_extension(std::optional<std::string_view> extension);
// The rule with its local file embedded (local-file rules only). Blocking: reads the file.
std::expected<models::ScenarioBundleMapLocalRule, std::string> embed_map_local_rule(
    models::MapLocalRule rule);
std::expected<StagedPayload, std::string> stage_map_local_payload(models::MapLocalRule& rule,
                                                                  const std::optional<std::string>& base64,
                                                                  const std::optional<std::string>& extension,
                                                                  const fs::path& staging_folder,
                                                                  const fs::path& managed_folder);
// Moves each staged file to its target without ever replacing anything there (a dangling link
// included); on failure the files moved so far are removed again. Answers the moved targets.
std::expected<std::vector<fs::path>, std::string> move_staged_payloads(
    const std::vector<StagedPayload>& payloads);
// Errors, a missing file included, are ignored.
void remove_files(const std::vector<fs::path>& paths);

// Reads a regular file (following links; a FIFO or device is refused without blocking) of at most
// `max_bytes`: a larger file, also one grown since its size was checked, gives TooLarge.
enum class BoundedRead : uint8_t { Ok, TooLarge };
std::expected<BoundedRead, std::error_code> read_regular_file(const fs::path& path, uint64_t max_bytes,
                                                              std::string& out);

// What a bundle file's check and read answer when they fail: `cannot_read` is formatted with the
// shown path and the error, `not_a_file` with the shown path.
struct BundleFileTexts {
  std::string_view cannot_read;
  std::string_view not_a_file;
  std::string_view too_large;
};
// The metadata, following links: a regular file of at most the bundle limit. No byte is read.
std::expected<void, std::string> check_bundle_file(const fs::path& path, std::string_view shown,
                                                   const BundleFileTexts& texts);
// The file's bytes, refused past the bundle limit (also when it grew since the check).
std::expected<std::string, std::string> read_bundle_file(const fs::path& path, std::string_view shown,
                                                         const BundleFileTexts& texts);

}  // namespace corvane::state::rule_bundles
