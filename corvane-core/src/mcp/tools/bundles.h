#pragma once
// The scenario bundle tools: export a scenario to a bundle file at an agent's path with the file's
// digest and a portable content digest, dry-run an import of a bundle file, and import it as a new
// scenario. The checks, staging and commit are the engine's (state/bundles); these bodies read the
// file, call them and shape the answers. Every failure after the arguments were read is answered in
// the output record.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/bundle.h"
#include "models/json_form.h"
#include "models/per_rule_kind.h"
#include "models/rule_common.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::state {
class AppState;
}

namespace corvane::mcp::tools::bundles {

using models::json_form::Field;
using models::json_form::Read;
using models::json_form::Write;

enum class McpSharedRuleDisposition : uint8_t { Merge, Omit };

}  // namespace corvane::mcp::tools::bundles

template <>
struct corvane::models::json_form::EnumForm<corvane::mcp::tools::bundles::McpSharedRuleDisposition> {
  static constexpr std::string_view kName = "McpSharedRuleDisposition";
  static constexpr std::array<std::string_view, 2> kSpellings = {"merge", "omit"};
  static constexpr std::string_view kDoc[] = {"How an import treats the source Workspace's Shared Rules."};
  static constexpr std::string_view kMergeDoc[] = {
      "Import the source's Shared Rules alongside the Scenario's own. Default,",
      "and what the bundle reproduces most faithfully."};
  static constexpr std::string_view kOmitDoc[] = {
      "Import only what the Scenario references directly. Use when the target",
      "Workspace has its own Shared Rules and the source's would duplicate or",
      "fight them. Dropped rules are listed in `omittedSharedRules`."};
  static constexpr std::array<Lines, 2> kValueDocs = {kMergeDoc, kOmitDoc};
};

namespace corvane::mcp::tools::bundles {

// The version of the canonical form behind contentSha256.
inline constexpr uint8_t kNormalizationVersion = 1;

struct ExportScenarioBundleInput {
  std::string workspace_id;
  std::string scenario_id;
  std::string path;

  static constexpr std::string_view kName = "ExportScenarioBundleInput";
  static constexpr std::string_view kDoc[] = {"Input for exporting a Scenario to a bundle file."};
  static constexpr std::string_view kPathDoc[] = {
      "Absolute path of the file to write, ending in `.json`",
      "(`.corvane-scenario.json` by convention). Its parent directory must",
      "already exist; an existing file at this path is replaced."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"scenarioId"}, self.scenario_id);
    visit(Field{"path", Write::Always, Read::Required, kPathDoc}, self.path);
  }
  friend bool operator==(const ExportScenarioBundleInput&, const ExportScenarioBundleInput&) = default;
};

struct ExportScenarioBundleOutput {
  bool success = false;
  std::optional<std::string> path;
  std::optional<std::string> sha256;
  std::optional<std::string> content_sha256;
  std::optional<uint8_t> normalization_version;
  std::optional<uint64_t> bytes;
  std::vector<std::string> warnings;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ExportScenarioBundleOutput";
  static constexpr std::string_view kDoc[] = {"Output from exporting a Scenario."};
  static constexpr std::string_view kPathDoc[] = {"Absolute path of the written bundle."};
  static constexpr std::string_view kShaDoc[] = {
      "SHA-256 of the file's bytes, for pinning the artifact in a commit or",
      "checking whether a re-export actually changed anything."};
  static constexpr std::string_view kContentDoc[] = {
      "SHA-256 of the bundle's portable authored content. Generated rule ids,",
      "rule timestamps, and machine-local paths for embedded Map Local files",
      "are normalized, so equivalent exports can be compared across imports", "and machines."};
  static constexpr std::string_view kVersionDoc[] = {
      "Version of the canonicalization contract used for `contentSha256`.",
      "Store both values when using the digest as a long-term key."};
  static constexpr std::string_view kWarningsDoc[] = {
      "Conditions worth fixing before the bundle is committed. A bundle is",
      "authored to be activated on someone else's machine, so a Scenario that",
      "exports rules under a switched-off tool ships a fixture set that does", "nothing there."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"path", Write::WhenPresent, Read::Optional, kPathDoc}, self.path);
    visit(Field{"sha256", Write::WhenPresent, Read::Optional, kShaDoc}, self.sha256);
    visit(Field{"contentSha256", Write::WhenPresent, Read::Optional, kContentDoc}, self.content_sha256);
    visit(Field{"normalizationVersion", Write::WhenPresent, Read::Optional, kVersionDoc},
          self.normalization_version);
    visit(models::json_form::exact_width(Field{"bytes", Write::WhenPresent, Read::Optional}), self.bytes);
    visit(Field{"warnings", Write::WhenNotEmpty, Read::Default, kWarningsDoc}, self.warnings);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ExportScenarioBundleOutput&, const ExportScenarioBundleOutput&) = default;
};

struct ImportScenarioBundleInput {
  std::string workspace_id;
  std::string path;
  McpSharedRuleDisposition shared_rules = McpSharedRuleDisposition::Merge;

  static constexpr std::string_view kName = "ImportScenarioBundleInput";
  static constexpr std::string_view kDoc[] = {"Input for reading a bundle file into a Workspace."};
  static constexpr std::string_view kPathDoc[] = {"Absolute path of the bundle file to read."};
  static constexpr std::string_view kSharedDoc[] = {
      "What to do with the source Workspace's Shared Rules. Defaults to", "`merge`."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"workspaceId"}, self.workspace_id);
    visit(Field{"path", Write::Always, Read::Required, kPathDoc}, self.path);
    // Not required, no "default" keyword, and null is refused.
    visit(Field{"sharedRules", Write::WhenNotDefault, Read::Default, kSharedDoc}, self.shared_rules);
  }
  friend bool operator==(const ImportScenarioBundleInput&, const ImportScenarioBundleInput&) = default;
};

struct ImportRuleCountsInfo : models::PerKind<uint64_t> {
  static constexpr std::string_view kName = "ImportRuleCountsInfo";
  static constexpr std::string_view kDoc[] = {"Rules an import would create, per tool."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    kind_fields(self, visit, Write::Always, Read::Required);
  }
  friend bool operator==(const ImportRuleCountsInfo&, const ImportRuleCountsInfo&) = default;
};

struct OmittedSharedRuleInfo {
  models::RuleKind tool = models::RuleKind::MapLocal;
  std::string rule_id;
  std::string rule_name;

  static constexpr std::string_view kName = "OmittedSharedRuleInfo";
  static constexpr std::string_view kDoc[] = {"A rule the chosen disposition drops from the import."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"tool"}, self.tool);
    visit(Field{"ruleId"}, self.rule_id);
    visit(Field{"ruleName"}, self.rule_name);
  }
  friend bool operator==(const OmittedSharedRuleInfo&, const OmittedSharedRuleInfo&) = default;
};

struct PreviewScenarioImportOutput {
  bool success = false;
  bool would_succeed = false;
  std::optional<std::string> name;
  ImportRuleCountsInfo rule_counts;
  std::vector<std::string> embedded_files;
  bool name_collision = false;
  std::vector<OmittedSharedRuleInfo> omitted_shared_rules;
  std::vector<std::string> unsatisfied_ssl_hosts;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;

  // The dry run of a preview that could not run: its one message as the only error.
  static PreviewScenarioImportOutput failed(std::string message);

  static constexpr std::string_view kName = "PreviewScenarioImportOutput";
  static constexpr std::string_view kDoc[] = {"Output from a bundle import dry run."};
  static constexpr std::string_view kSuccessDoc[] = {
      "Whether the preview itself ran. A successful preview reporting `errors`",
      "still means the import would be rejected \xE2\x80\x94 check `wouldSucceed`."};
  static constexpr std::string_view kWouldDoc[] = {"Whether importing right now would be accepted."};
  static constexpr std::string_view kEmbeddedDoc[] = {
      "Map Local fixtures embedded in the bundle that would be written to disk."};
  static constexpr std::string_view kCollisionDoc[] = {
      "Whether a Scenario with this name already exists. Import rejects it."};
  static constexpr std::string_view kOmittedDoc[] = {"Shared Rules the disposition dropped."};
  static constexpr std::string_view kSslDoc[] = {
      "Hosts the bundle declares it needs decrypted that this machine does not",
      "intercept. Non-blocking, because SSL host configuration is global rather",
      "than Workspace-scoped \xE2\x80\x94 but every entry is an HTTPS rule that will",
      "silently fail to match until the host is added under SSL Proxying."};
  static constexpr std::string_view kWarningsDoc[] = {
      "Non-blocking findings, such as dropped Shared Rules the source Scenario", "relied on."};
  static constexpr std::string_view kErrorsDoc[] = {
      "Blocking findings. Non-empty means the import would be rejected."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success", Write::Always, Read::Required, kSuccessDoc}, self.success);
    visit(Field{"wouldSucceed", Write::Always, Read::Required, kWouldDoc}, self.would_succeed);
    visit(Field{"name", Write::WhenPresent, Read::Optional}, self.name);
    visit(Field{"ruleCounts"}, self.rule_counts);
    visit(Field{"embeddedFiles", Write::Always, Read::Required, kEmbeddedDoc}, self.embedded_files);
    visit(Field{"nameCollision", Write::Always, Read::Required, kCollisionDoc}, self.name_collision);
    visit(Field{"omittedSharedRules", Write::Always, Read::Required, kOmittedDoc}, self.omitted_shared_rules);
    visit(Field{"unsatisfiedSslHosts", Write::Always, Read::Required, kSslDoc}, self.unsatisfied_ssl_hosts);
    visit(Field{"warnings", Write::Always, Read::Required, kWarningsDoc}, self.warnings);
    visit(Field{"errors", Write::Always, Read::Required, kErrorsDoc}, self.errors);
  }
  friend bool operator==(const PreviewScenarioImportOutput&, const PreviewScenarioImportOutput&) = default;
};

struct ImportScenarioBundleOutput {
  bool success = false;
  std::optional<std::string> scenario_id;
  std::optional<std::string> name;
  std::vector<OmittedSharedRuleInfo> omitted_shared_rules;
  std::vector<std::string> unsatisfied_ssl_hosts;
  std::optional<std::string> error;

  static constexpr std::string_view kName = "ImportScenarioBundleOutput";
  static constexpr std::string_view kDoc[] = {"Output from importing a bundle."};
  static constexpr std::string_view kIdDoc[] = {
      "Id of the created Scenario. It is not activated \xE2\x80\x94 call",
      "`corvane_scenarios_activate` to make it live."};
  static constexpr std::string_view kOmittedDoc[] = {
      "Shared Rules the disposition dropped, repeated here so a caller that",
      "skipped the dry run still learns what it lost."};
  static constexpr std::string_view kSslDoc[] = {
      "Declared SSL hosts this machine does not decrypt, repeated here for the",
      "same reason. The Scenario imported cleanly; its HTTPS rules will not",
      "match until these hosts are intercepted."};
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(Field{"success"}, self.success);
    visit(Field{"scenarioId", Write::WhenPresent, Read::Optional, kIdDoc}, self.scenario_id);
    visit(Field{"name", Write::WhenPresent, Read::Optional}, self.name);
    visit(Field{"omittedSharedRules", Write::Always, Read::Required, kOmittedDoc}, self.omitted_shared_rules);
    visit(Field{"unsatisfiedSslHosts", Write::Always, Read::Required, kSslDoc}, self.unsatisfied_ssl_hosts);
    visit(Field{"error", Write::WhenPresent, Read::Optional}, self.error);
  }
  friend bool operator==(const ImportScenarioBundleOutput&, const ImportScenarioBundleOutput&) = default;
};

// Tool descriptions, exactly as agents read them.
inline constexpr std::string_view kExportScenarioBundle =
    "Export a Scenario to a portable bundle file at an absolute path, embedding every referenced rule and "
    "Map "
    "Local fixture. Returns the path, the exact file SHA-256, a portable content SHA-256 that normalizes "
    "generated rule ids/timestamps and embedded-file source paths, the content normalization version that "
    "must "
    "be stored with that digest, its size, and warnings worth fixing before the file is committed (a "
    "Scenario "
    "exporting rules under a switched-off tool ships fixtures that do nothing on the importing machine) "
    "\xE2\x80\x94 the bundle is a file rather than a tool payload because it can reach 128 MiB, and because "
    "the "
    "point is to commit it next to the code it mocks. The parent directory must exist.";
inline constexpr std::string_view kPreviewScenarioImport =
    "Dry-run importing a bundle file: reports the rules it would create, the fixtures it would write, and "
    "whether the Scenario name collides. Nothing is written. Set sharedRules to 'omit' to see what dropping "
    "the "
    "source's Shared Rules would leave behind.";
inline constexpr std::string_view kImportScenarioBundle =
    "Import a bundle file as a new Scenario with fresh rule ids. The Scenario is created but not activated. "
    "sharedRules 'omit' imports only what the Scenario references directly and reports every rule it "
    "dropped.";

// The lower-case hex SHA-256 of bytes.
std::string hex_digest(std::string_view bytes);
// The SHA-256 of the bundle's canonical form, streamed into the hash as it is written.
std::expected<std::string, std::string> content_hex_digest(const models::ScenarioBundle& bundle);
// Trimmed, absolute, then read as the engine reads a scenario bundle.
boost::asio::awaitable<std::expected<models::ScenarioBundle, std::string>> read_bundle(
    base::BlockingPool& pool, std::string path);
// Durable: a synced temporary sibling renamed over the target, removed on any failure.
std::expected<void, std::string> write_atomically(const std::string& path, std::string_view bytes);

boost::asio::awaitable<ExportScenarioBundleOutput> export_inner(std::shared_ptr<state::AppState> state,
                                                                base::BlockingPool& pool,
                                                                ExportScenarioBundleInput input);
std::expected<models::ScenarioImportPreview, std::string> run_preview(state::AppState& state,
                                                                      std::string_view workspace_id,
                                                                      const models::ScenarioBundle& bundle,
                                                                      McpSharedRuleDisposition disposition);
boost::asio::awaitable<PreviewScenarioImportOutput> preview_import(std::shared_ptr<state::AppState> state,
                                                                   base::BlockingPool& pool,
                                                                   ImportScenarioBundleInput input);
boost::asio::awaitable<ImportScenarioBundleOutput> import(std::shared_ptr<state::AppState> state,
                                                          base::BlockingPool& pool,
                                                          ImportScenarioBundleInput input);

}  // namespace corvane::mcp::tools::bundles
