// The scenario bundle tools.

#include "mcp/tools/bundles.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include <cctype>
#include "base/path_input.h"
#include "base/run_blocking.h"
#include "base/sha256_stream.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "mcp/tools/file_paths.h"
#include "models/canonical_rule.h"
#include "models/json_form.h"
#include "state/app_state_part.h"
#include "state/bundles/rule_bundles.h"
#include "state/bundles/scenario_bundles.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/breakpoints.h"
#include "storage/persistence/path_writer.h"

namespace corvane::mcp::tools::bundles {
namespace {

using models::kind_label;
using models::RuleKind;

models::SharedRuleDisposition disposition_of(McpSharedRuleDisposition d) {
  return d == McpSharedRuleDisposition::Omit ? models::SharedRuleDisposition::Omit
                                             : models::SharedRuleDisposition::Merge;
}

std::vector<OmittedSharedRuleInfo> omitted_info(const std::vector<models::OmittedSharedRule>& omitted) {
  std::vector<OmittedSharedRuleInfo> out;
  out.reserve(omitted.size());
  for (const auto& o : omitted) out.push_back({o.tool, o.rule_id, o.rule_name});
  return out;
}

// Feeds the canonical document to the hash a little at a time, so it is never held whole.
class DigestWriter {
 public:
  explicit DigestWriter(base::Sha256Stream& digest) : digest_(digest) {}
  std::expected<void, std::string> raw(std::string_view text) { return digest_.update(text); }
  template <class T>
  std::expected<void, std::string> value(const T& v) {
    scratch_.clear();
    models::json_form::append_compact(scratch_, v);
    return digest_.update(scratch_);
  }
  std::expected<void, std::string> string(std::string_view text) {
    // Base64 text needs no escaping: it goes to the hash as it stands.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    });
    if (plain) {
      if (auto r = digest_.update("\""); !r) return r;
      if (auto r = digest_.update(text); !r) return r;
      return digest_.update("\"");
    }
    return value(std::string(text));
  }
  base::Sha256Stream& digest() { return digest_; }

 private:
  base::Sha256Stream& digest_;
  std::string scratch_;
};

template <class Rule>
const models::RuleCommon& common_of(const Rule& rule) {
  return rule.common;
}
const models::RuleCommon& common_of(const models::ScenarioBundleMapLocalRule& entry) {
  return entry.rule.common;
}

using CanonicalIndexes = std::map<std::string, uint64_t, std::less<>>;

// The rules of one tool in canonical order: priority descending (none as 0), then createdAt; ties keep
// bundle order.
template <class Rule>
std::expected<std::vector<const Rule*>, std::string> canonical_order(const std::vector<Rule>& rules,
                                                                     RuleKind kind,
                                                                     CanonicalIndexes& indexes) {
  std::vector<const Rule*> order;
  order.reserve(rules.size());
  for (const auto& rule : rules) order.push_back(&rule);
  std::stable_sort(order.begin(), order.end(), [](const Rule* a, const Rule* b) {
    const auto& ca = common_of(*a);
    const auto& cb = common_of(*b);
    const int32_t pa = ca.priority.value_or(0);
    const int32_t pb = cb.priority.value_or(0);
    if (pa != pb) return pa > pb;
    return ca.created_at < cb.created_at;
  });
  for (uint64_t i = 0; i < order.size(); ++i)
    if (!indexes.emplace(common_of(*order[i]).id, i).second)
      return std::unexpected(fmt::format("Cannot hash Scenario bundle content: duplicate {} rule id {}",
                                         kind_label(kind), common_of(*order[i]).id));
  return order;
}

std::expected<std::array<std::vector<uint64_t>, 5>, std::string> remap_refs(
    const models::ScenarioRuleRefs& refs, const std::array<CanonicalIndexes, 5>& indexes) {
  std::array<std::vector<uint64_t>, 5> out;
  for (std::size_t k = 0; k < 5; ++k) {
    const RuleKind kind = models::kRuleKinds[k];
    for (const auto& id : refs.at(kind)) {
      const auto it = indexes[k].find(id);
      if (it == indexes[k].end())
        return std::unexpected(fmt::format(
            "Cannot hash Scenario bundle content: {} reference has no definition: {}", kind_label(kind), id));
      out[k].push_back(it->second);
    }
  }
  return out;
}

std::expected<void, std::string> write_refs(DigestWriter& w,
                                            const std::array<std::vector<uint64_t>, 5>& refs) {
  std::string text = "{";
  for (std::size_t k = 0; k < 5; ++k) {
    if (k) text += ',';
    text += fmt::format("\"{}\":[", models::json_form::spelling(models::kRuleKinds[k]));
    for (std::size_t i = 0; i < refs[k].size(); ++i) text += fmt::format("{}{}", i ? "," : "", refs[k][i]);
    text += ']';
  }
  text += '}';
  return w.raw(text);
}

std::string switched_off_warning(RuleKind kind, std::size_t n) {
  const auto label = kind_label(kind);
  return fmt::format("{} is switched off, so the {} {} {} in this Scenario will not fire.", label, n, label,
                     n == 1 ? "rule" : "rules");
}

}  // namespace

std::string hex_digest(std::string_view bytes) {
  base::Sha256Stream digest;
  (void)digest.update(bytes);
  auto d = digest.finish();
  return d ? base::Sha256Stream::hex(*d) : std::string();
}

std::expected<std::string, std::string> content_hex_digest(const models::ScenarioBundle& bundle) {
  const auto& rules = bundle.rules;
  std::array<CanonicalIndexes, 5> indexes;
  auto map_local = canonical_order(rules.map_local, RuleKind::MapLocal, indexes[0]);
  if (!map_local) return std::unexpected(map_local.error());
  auto breakpoints = canonical_order(rules.breakpoints, RuleKind::Breakpoints, indexes[1]);
  if (!breakpoints) return std::unexpected(breakpoints.error());
  auto block_list = canonical_order(rules.block_list, RuleKind::BlockList, indexes[2]);
  if (!block_list) return std::unexpected(block_list.error());
  auto throttle = canonical_order(rules.network_conditioning, RuleKind::NetworkConditioning, indexes[3]);
  if (!throttle) return std::unexpected(throttle.error());
  auto scripting = canonical_order(rules.scripting, RuleKind::Scripting, indexes[4]);
  if (!scripting) return std::unexpected(scripting.error());
  auto scenario_refs = remap_refs(bundle.scenario_rule_refs, indexes);
  if (!scenario_refs) return std::unexpected(scenario_refs.error());
  auto shared_refs = remap_refs(bundle.shared_rule_refs, indexes);
  if (!shared_refs) return std::unexpected(shared_refs.error());

  base::Sha256Stream digest;
  DigestWriter w(digest);
  std::expected<void, std::string> ok;
  auto step = [&](auto&& f) {
    if (ok) ok = f();
  };
  step([&] {
    return w.raw(fmt::format(
        "{{\"normalizationVersion\":{},\"version\":{},\"metadata\":", kNormalizationVersion, bundle.version));
  });
  step([&] { return w.value(bundle.metadata); });
  step([&] { return w.raw(",\"toolStates\":"); });
  step([&] { return w.value(bundle.tool_states); });
  step([&] { return w.raw(",\"passthrough\":"); });
  step([&] { return bundle.passthrough ? w.value(*bundle.passthrough) : w.raw("null"); });
  step([&] { return w.raw(",\"sslPrerequisites\":"); });
  step([&] { return w.value(bundle.ssl_prerequisites); });
  step([&] { return w.raw(",\"tags\":"); });
  step([&] { return w.value(bundle.tags); });
  step([&] { return w.raw(",\"scenarioRuleRefs\":"); });
  step([&] { return write_refs(w, *scenario_refs); });
  step([&] { return w.raw(",\"sharedRuleRefs\":"); });
  step([&] { return write_refs(w, *shared_refs); });
  step([&] { return w.raw(",\"rules\":{\"mapLocal\":["); });
  for (std::size_t i = 0; i < map_local->size(); ++i) {
    const auto& entry = *(*map_local)[i];
    step([&] { return w.raw(i ? ",{\"rule\":" : "{\"rule\":"); });
    step([&] { return models::write_canonical(digest, entry.rule); });
    if (entry.file_content_base64) {
      step([&] { return w.raw(",\"fileContentBase64\":"); });
      step([&] { return w.string(*entry.file_content_base64); });
    }
    if (entry.file_extension) {
      step([&] { return w.raw(",\"fileExtension\":"); });
      step([&] { return w.value(*entry.file_extension); });
    }
    step([&] { return w.raw("}"); });
  }
  auto list = [&](std::string_view key, const auto& order) {
    step([&] { return w.raw(fmt::format("],\"{}\":[", key)); });
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) step([&] { return w.raw(","); });
      step([&] { return models::write_canonical(digest, *order[i]); });
    }
  };
  list("breakpoints", *breakpoints);
  list("blockList", *block_list);
  list("networkConditioning", *throttle);
  list("scripting", *scripting);
  step([&] { return w.raw("]}}"); });
  if (!ok) return std::unexpected(fmt::format("Failed to hash Scenario bundle content: {}", ok.error()));
  auto d = digest.finish();
  if (!d) return std::unexpected(fmt::format("Failed to hash Scenario bundle content: {}", d.error()));
  return base::Sha256Stream::hex(*d);
}

boost::asio::awaitable<std::expected<models::ScenarioBundle, std::string>> read_bundle(
    base::BlockingPool& pool, std::string path) {
  const std::string_view trimmed = base::trim_white_space(path);
  if (auto plain = base::check_path_input(trimmed, "Bundle"); !plain)
    co_return std::unexpected(std::move(plain.error()));
  if (trimmed.empty() || trimmed.front() != '/')
    co_return std::unexpected(fmt::format("Bundle path must be absolute: {}", path));
  auto reading =
      state::scenario_bundles::read_scenario_bundle(pool, std::filesystem::path(std::string(trimmed)));
  co_return co_await std::move(reading);
}

// Through a sibling named as the target with its extension replaced ("b.json" is staged as
// "b.corvane-tmp-{uuid}"), so a left-over one never reads as a bundle. A write that throws fails as a
// write whose task did not complete.
std::expected<void, std::string> write_atomically(const std::string& path, std::string_view bytes) {
  const std::filesystem::path temp =
      std::filesystem::path(path).replace_extension(fmt::format("corvane-tmp-{}", base::new_uuid_v4()));
  try {
    if (auto written = storage::persistence::write_atomic(path, bytes, temp); !written)
      return std::unexpected(fmt::format("Failed to write Scenario bundle: {}", written.error().message()));
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(std::string("Failed to write Scenario bundle: background task failed"));
  }
  return {};
}

boost::asio::awaitable<ExportScenarioBundleOutput> export_inner(std::shared_ptr<state::AppState> state,
                                                                base::BlockingPool& pool,
                                                                ExportScenarioBundleInput input) {
  ExportScenarioBundleOutput out;
  auto resolving = file_paths::resolve_output_path(input.path, "Bundle", "json", &pool);
  auto path = co_await std::move(resolving);
  if (!path) {
    out.error = std::move(path.error());
    co_return out;
  }
  auto work = [state, input = std::move(input), target = path->string()]() -> ExportScenarioBundleOutput {
    ExportScenarioBundleOutput result;
    try {
      auto bundle =
          state::scenario_bundles::export_scenario_bundle_sync(*state, input.workspace_id, input.scenario_id);
      if (!bundle) {
        result.error = std::move(bundle.error());
        return result;
      }
      // The limit is the compact form's, checked by the export above; the indented file may be larger.
      std::string text;
      try {
        text.reserve(128);
        models::JsonWriter writer(text, true);
        models::json_form::write_value(writer, *bundle);
      } catch (const std::exception& e) {
        result.error = fmt::format("Failed to serialize Scenario bundle: {}", e.what());
        return result;
      }
      auto content = content_hex_digest(*bundle);
      if (!content) {
        result.error = std::move(content.error());
        return result;
      }
      const auto refs = bundle->shared_rule_refs.union_with(bundle->scenario_rule_refs);
      for (const RuleKind kind : models::kRuleKinds) {
        const std::size_t n = refs.at(kind).size();
        if (n > 0 && !bundle->tool_states.at(kind)) result.warnings.push_back(switched_off_warning(kind, n));
      }
      const std::string sha = hex_digest(text);
      if (auto written = write_atomically(target, text); !written) {
        result.warnings.clear();
        result.error = std::move(written.error());
        return result;
      }
      result.success = true;
      result.path = base::to_utf8_lossy(target);
      result.sha256 = sha;
      result.content_sha256 = std::move(*content);
      result.normalization_version = kNormalizationVersion;
      result.bytes = text.size();
    } catch (const std::exception& e) {
      result = {};
      result.error = fmt::format("Scenario export task failed: {}", e.what());
    }
    return result;
  };
  auto exporting = base::run_blocking(pool, std::move(work));
  co_return co_await std::move(exporting);
}

PreviewScenarioImportOutput PreviewScenarioImportOutput::failed(std::string message) {
  PreviewScenarioImportOutput out;
  out.errors.push_back(std::move(message));
  return out;
}

std::expected<models::ScenarioImportPreview, std::string> run_preview(state::AppState& state,
                                                                      std::string_view workspace_id,
                                                                      const models::ScenarioBundle& bundle,
                                                                      McpSharedRuleDisposition disposition) {
  try {
    return state::scenario_bundles::preview_scenario_import(state, workspace_id, bundle,
                                                            disposition_of(disposition));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Scenario import validation task failed: {}", e.what()));
  }
}

boost::asio::awaitable<PreviewScenarioImportOutput> preview_import(std::shared_ptr<state::AppState> state,
                                                                   base::BlockingPool& pool,
                                                                   ImportScenarioBundleInput input) {
  auto reading = read_bundle(pool, input.path);
  auto bundle = co_await std::move(reading);
  if (!bundle) co_return PreviewScenarioImportOutput::failed(std::move(bundle.error()));
  auto work = [state, workspace_id = input.workspace_id, bundle = std::move(*bundle),
               d = input.shared_rules] { return run_preview(*state, workspace_id, bundle, d); };
  auto previewing = base::run_blocking(pool, std::move(work));
  auto preview = co_await std::move(previewing);
  if (!preview) co_return PreviewScenarioImportOutput::failed(std::move(preview.error()));
  PreviewScenarioImportOutput out;
  out.success = true;
  out.would_succeed = preview->errors.empty() && !preview->name_collision;
  out.name = std::move(preview->name);
  out.rule_counts = {preview->rule_counts};
  out.embedded_files = std::move(preview->embedded_files);
  out.name_collision = preview->name_collision;
  out.omitted_shared_rules = omitted_info(preview->omitted_shared_rules);
  out.unsatisfied_ssl_hosts = std::move(preview->unsatisfied_ssl_hosts);
  out.warnings = std::move(preview->warnings);
  out.errors = std::move(preview->errors);
  co_return out;
}

boost::asio::awaitable<ImportScenarioBundleOutput> import(std::shared_ptr<state::AppState> state,
                                                          base::BlockingPool& pool,
                                                          ImportScenarioBundleInput input) {
  ImportScenarioBundleOutput out;
  auto reading = read_bundle(pool, input.path);
  auto bundle = co_await std::move(reading);
  if (!bundle) {
    out.error = std::move(bundle.error());
    co_return out;
  }
  auto importing = state::scenario_bundles::import_scenario_bundle(
      state, input.workspace_id, std::move(*bundle), disposition_of(input.shared_rules));
  auto imported = co_await std::move(importing);
  if (!imported) {
    out.error = std::move(imported.error());
    co_return out;
  }
  auto& [scenario, preview] = *imported;
  out.success = true;
  out.scenario_id = scenario.id;
  out.name = scenario.metadata.name;
  out.omitted_shared_rules = omitted_info(preview.omitted_shared_rules);
  out.unsatisfied_ssl_hosts = std::move(preview.unsatisfied_ssl_hosts);
  co_return out;
}

}  // namespace corvane::mcp::tools::bundles
