// The start-up load of persisted state, the rule loaders, and the reset of persisted data.

#include "state/workspaces/rule_intake.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <string_view>

#include "base/ascii.h"
#include "base/limits.h"
#include "base/log_url.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "network/settings_file.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/hosts/ssl_hosts_file.h"
#include "state/json_payload.h"
#include "state/traffic/saved_filters.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"
#include "storage/persistence/save.h"

namespace corvane::state {
namespace {

namespace persistence = storage::persistence;

// The order the start-up load and every reload read the active workspace's rule files in.
constexpr models::RuleKind kRuleFileLoadOrder[] = {models::RuleKind::Scripting, models::RuleKind::Breakpoints,
                                                   models::RuleKind::MapLocal, models::RuleKind::BlockList,
                                                   models::RuleKind::NetworkConditioning};

// One step of the start-up load. The loaders report what they find as values; an exception that
// still escapes one (a library's, an allocation's) is logged here and the load goes on, with what
// that step had not set yet left at its defaults, so no state file can end a start.
template <class Step>
void start_up_step(std::string_view what, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    spdlog::error("Failed at start-up to {}: {}; going on with defaults", what, e.what());
  } catch (...) {
    spdlog::error("Failed at start-up to {}: unknown exception; going on with defaults", what);
  }
}

}  // namespace

void AppState::load_all_persisted_data() {
  // Half-written temporary files of a crashed run go first, before any save of this run begins.
  start_up_step("sweep unfinished temporary files", [&] {
    if (auto swept = persistence::sweep_temporary_files(f_->data_dir); swept > 0)
      spdlog::info("Removed {} unfinished temporary files from the data directory", swept);
  });
  start_up_step("load the health settings", [&] { f_->health_monitor.load(f_->data_dir); });
  start_up_step("load the workspace registry", [&] { load_workspace_registry(); });
  // Whatever happened above, the run has a workspace to keep its rules in.
  if (workspaces().empty())
    start_up_step("create the default workspace", [&] { create_default_workspace(); });
  start_up_step("load the scenario registries", [&] { load_scenario_registries(); });
  start_up_step("load the SSL hosts", [&] { load_ssl_hosts_from_file(); });
  start_up_step("load the workspace rules", [&] { load_active_workspace_rules(); });
  start_up_step("apply the active scenario", [&] {
    std::lock_guard lock(f_->workspace_write_lock);
    apply_active_scenario_runtime_locked(lock);
  });
  start_up_step("load the proxy settings", [&] { load_proxy_settings_from_file(); });
  start_up_step("load the MCP settings", [&] { load_mcp_settings_from_file(); });
  start_up_step("load the network settings", [&] { load_network_config_from_file(); });
  start_up_step("load the saved filters", [&] { load_saved_filters_from_file(); });
  start_up_step("load the client catalog", [&] { f_->client_catalog.load(); });
}

// --- rules ---

void AppState::load_active_workspace_rules() {
  if (f_->rule_intake == nullptr) return;
  f_->rule_intake->bulk_load([this] {
    for (const models::RuleKind kind : kRuleFileLoadOrder)
      models::visit_rule_kind(kind,
                              [this]<class Rule>(std::type_identity<Rule>) { load_rules_from_file<Rule>(); });
  });
  // Rule files written by hand or by an older build may hold more than a workspace takes today: they
  // load whole, so nothing is lost, and the doors that add rules stay shut until some are removed.
  const uint64_t limit = base::kRuleLibraryLimits.workspace_rule_count;
  if (const auto held = f_->rule_engine ? f_->rule_engine->rule_count() : 0; held > limit)
    spdlog::warn(
        "The active Workspace holds {} rules, more than the {} a Workspace may hold; it takes no new "
        "rule until some are removed",
        held, limit);
}

// Reads one rule file and hands its records to the intake in file order; a refusal is logged and
// the next record goes on. The information line counts what the engine holds afterwards, so refused
// rules are not counted.
template <class Rule>
void AppState::load_rules_from_file() {
  if (f_->rule_intake == nullptr) return;
  using Traits = models::RuleKindTraits<Rule>;
  RuleIntake& intake = *f_->rule_intake;
  auto rules = persistence::load_json_sync(workspace_dir() / Traits::kFile,
                                           models::json_form::from_json_text<std::vector<Rule>>);
  if (!rules) return;
  for (auto& rule : *rules) {
    std::string id = rule.common.id;
    if (auto added = intake.add(std::move(rule)); !added && Traits::kLoadReportsRefusal) {
      std::string what(models::kNotFoundOf<Rule>);
      what.front() = base::ascii_lowercase(what.front());
      spdlog::warn("Skipping invalid {} '{}': {}", what, base::LogText{id}, added.error());
    }
  }
  spdlog::info("Loaded {} {} from config", intake.rule_count(Traits::kKind), Traits::kLabel);
}

// --- SSL-interception hosts ---

void AppState::load_ssl_hosts_from_file() {
  auto read = persistence::load_json_sync(f_->data_dir / kSslHostsFile, read_ssl_hosts_file);
  if (!read) return;
  const std::size_t count_read = read->size();
  std::vector<SslHost> kept = merge_duplicate_ssl_hosts(std::move(*read));
  const std::size_t count_kept = kept.size();
  f_->ssl_hosts.load(std::move(kept));
  spdlog::info("Loaded {} SSL hosts from config", count_kept);
  if (count_kept < count_read) {
    spdlog::info("Merged {} duplicate SSL rules into the ones they repeated", count_read - count_kept);
    save_ssl_hosts_to_file();
  }
}

void AppState::save_ssl_hosts_to_file() {
  std::vector<SslHost> hosts = f_->ssl_hosts.all();
  std::string label = fmt::format("{} SSL hosts", hosts.size());
  save_ssl_hosts_file(f_->data_dir, std::move(hosts), std::move(label), f_->saves);
}

// --- network settings ---

void AppState::load_network_config_from_file() {
  // The settings file layer validates and logs a refused record itself.
  auto config = network::config::load_settings_file(f_->data_dir, *f_->credentials);
  if (!config) return;
  set_network_config(std::move(*config));
  spdlog::info("Loaded network config from disk");
}

// --- reset ---

std::expected<void, std::string> AppState::reset_persisted_data() {
  f_->health_monitor.reset();
  std::vector<std::string> failures;
  {
    // Both edit locks stay held across the removals: a saved-filter change that arrives meanwhile
    // then works on the emptied list, and a catalog update finds the catalog switched off.
    auto filters = f_->saved_filters.empty_for_reset();
    auto catalog = f_->client_catalog.disable_and_clear();
    // No queued save may recreate a file once it is gone.
    persistence::discard_pending_writes(f_->data_dir);
    for (std::string_view name : kResetFiles)
      if (auto removed = persistence::remove_file_if_present(f_->data_dir / name); !removed)
        failures.push_back(std::move(removed.error()));
    for (std::string_view name : kResetFolders)
      if (auto removed = persistence::remove_dir_if_present(f_->data_dir / name); !removed)
        failures.push_back(std::move(removed.error()));
    if (failures.empty()) spdlog::info("Reset persisted settings, preferences, and workspace rules");
    catalog.unlock();
    filters.unlock();
  }
  // Everything in memory stays as it is and no file comes back. Only the empty folders of the
  // workspaces in memory are made again: without them every later save of a workspace's rules,
  // switches or scenarios would fail for want of its folder.
  {
    std::lock_guard lock(f_->workspace_write_lock);
    for (const auto& workspace : workspaces()) ensure_workspace_dir(workspace.id);
  }
  if (failures.empty()) return {};
  return std::unexpected(fmt::format("Failed to remove: {}", fmt::join(failures, ", ")));
}

}  // namespace corvane::state
