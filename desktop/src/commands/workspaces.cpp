// The bodies of the workspace commands.

#include "commands/workspaces.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/base64.h"
#include "base/clock.h"
#include "base/limits.h"
#include "base/timestamp.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "commands/blocking_job.h"
#include "state/app_state.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/managed_payloads.h"
#include "storage/persistence/file_ops.h"
#include "storage/persistence/private_paths.h"

namespace corvane::commands::workspaces {

namespace {

constexpr std::string_view kPayloadTooLarge = "Map Local import payload exceeds the 32 MB limit";

std::expected<std::string, std::string> import_payload(std::string file_content,
                                                       const std::optional<std::string>& base64) {
  const auto& limits = base::kCommandLimits;
  if (!base64) {
    if (file_content.size() > limits.map_local_import_bytes)
      return std::unexpected(std::string(kPayloadTooLarge));
    return file_content;
  }
  if (base64->size() > limits.map_local_import_base64_chars)
    return std::unexpected(std::string(kPayloadTooLarge));
  auto decoded = base::base64_decode(*base64);
  if (!decoded)
    return std::unexpected(
        std::string("Invalid base64 Map Local payload: the text is not canonical padded Base64 of the "
                    "standard alphabet"));
  if (decoded->size() > limits.map_local_import_bytes) return std::unexpected(std::string(kPayloadTooLarge));
  return std::string(decoded->begin(), decoded->end());
}

// Creates the payload file (or truncates one of that name) and writes the payload.
std::expected<void, std::string> write_payload(const std::filesystem::path& path,
                                               const std::string& payload) {
  const auto folder = path.parent_path();
  if (folder.empty()) return std::unexpected(std::string("Failed to resolve Map Local managed directory"));
  if (const auto ec = storage::persistence::create_private_folders(folder))
    return std::unexpected(fmt::format("Failed to create Map Local managed directory: {}", ec.message()));
  // Each step's own error is reported: a stream's failure leaves errno to whatever ran last.
  auto& ops = storage::persistence::file_ops();
  const auto failed = [](const std::error_code& ec) {
    return std::unexpected(fmt::format("Failed to write Map Local file: {}", ec.message()));
  };
  auto fd = ops.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) return failed(fd.error());
  const std::error_code wrote = storage::persistence::write_all(ops, *fd, payload);
  const std::error_code closed = ops.close(*fd);
  if (!wrote && !closed) return {};
  // A partial payload belongs to no rule.
  (void)ops.unlink(path);
  return failed(wrote ? wrote : closed);
}

// The import's fields with normalised annotations over `made` (its source paths already set).
std::expected<models::MapLocalRule, std::string> build_imported_rule(state::MapLocalRuleImport rule,
                                                                     models::MapLocalRule made,
                                                                     const std::string& id,
                                                                     const base::Clock& clock) {
  auto key = state::annotations::normalize_external_key(rule.external_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto tags = state::annotations::normalize_tags(std::move(rule.tags));
  if (!tags) return std::unexpected(std::move(tags.error()));
  made.common.id = id;
  made.common.name = std::move(rule.name);
  made.common.url_pattern = std::move(rule.url_pattern);
  made.common.enabled = rule.enabled;
  made.common.method = std::move(rule.method);
  made.common.priority = rule.priority;
  made.common.external_key = std::move(*key);
  made.common.tags = std::move(*tags);
  made.common.created_at = made.common.updated_at = base::Timestamp::now(clock);
  made.source_type = rule.source_type;
  made.body = std::move(rule.body);
  made.status_code = rule.status_code;
  made.response_headers = std::move(rule.response_headers);
  made.match = std::move(rule.match);
  return made;
}

}  // namespace

state::WorkspacesPayload get_workspaces(const State& state) {
  return state->workspaces_payload();
}

std::expected<models::Workspace, std::string> create_workspace(const State& state, const std::string& name) {
  return state->create_workspace(name);
}

std::expected<void, std::string> rename_workspace(const State& state, const std::string& id,
                                                  const std::string& name) {
  return state->rename_workspace(id, name);
}

std::expected<void, std::string> delete_workspace(const State& state, const std::string& id) {
  return state->delete_workspace(id);
}

std::expected<void, std::string> set_active_workspace(const State& state, const std::string& id) {
  return state->switch_workspace(id);
}

std::expected<state::WorkspaceRulesPayload, std::string> get_workspace_rules(
    const State& state, const std::string& workspace_id) {
  return state->get_workspace_rules(workspace_id);
}

std::expected<void, std::string> set_workspace_rule(const State& state, const std::string& workspace_id,
                                                    models::RuleKind kind, const nlohmann::json& rule,
                                                    const Target& target) {
  return state->set_workspace_rule_assigned(workspace_id, kind, rule, target);
}

std::expected<void, std::string> remove_workspace_rule(const State& state, const std::string& workspace_id,
                                                       models::RuleKind kind, const std::string& rule_id) {
  return state->remove_workspace_rule(workspace_id, kind, rule_id);
}

std::expected<void, std::string> set_workspace_tool_enabled(const State& state,
                                                            const std::string& workspace_id,
                                                            models::RuleKind kind, bool enabled) {
  return state->set_workspace_tool_enabled(workspace_id, kind, enabled);
}

std::expected<void, std::string> set_rule_annotations(const State& state, const std::string& workspace_id,
                                                      models::RuleKind kind, const std::string& rule_id,
                                                      const std::optional<std::string>& external_key,
                                                      const std::optional<Tags>& tags) {
  state::RuleAnnotationEdit edit;
  if (external_key) {
    if (base::trim_white_space(*external_key).empty())
      edit.external_key.emplace(std::nullopt);
    else
      edit.external_key.emplace(*external_key);
  }
  edit.tags = tags;
  return state->set_rule_annotations(workspace_id, kind, rule_id, edit);
}

Answer<std::string> copy_rule_to_workspace(State state, models::RuleKind kind, std::string rule_id,
                                           std::string source_workspace_id, std::string target_workspace_id,
                                           Target target) {
  auto copying =
      state->copy_rule_to_workspace_assigned(kind, std::move(rule_id), std::move(source_workspace_id),
                                             std::move(target_workspace_id), std::move(target));
  co_return co_await std::move(copying);
}

Answer<models::MapLocalRule> duplicate_workspace_map_local_rule(State state, std::string workspace_id,
                                                                std::string rule_id, Target target) {
  // Every awaitable is named before its co_await: g++ 12 destroys temporaries of the expression twice.
  if (!state->workspace_exists(workspace_id)) co_return std::unexpected(std::string("Workspace not found"));
  auto reading = run_job(state->blocking_pool(), [state, workspace_id, rule_id] {
    return state->read_workspace_map_local_rule(workspace_id, rule_id);
  });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  models::MapLocalRule copy = std::move(**read);
  const std::string new_id = base::new_uuid_v4();
  auto cloning = state->clone_map_local_source(copy, new_id);
  auto clone = co_await std::move(cloning);
  if (!clone) co_return std::unexpected(std::move(clone.error()));
  copy.common.id = new_id;
  copy.common.name = fmt::format("{} (copy)", copy.common.name);
  // External keys name one rule of the workspace: a copy that kept the key could never be placed.
  copy.common.external_key.reset();
  copy.common.created_at = copy.common.updated_at = base::Timestamp::now(state->clock());
  copy.local_path = clone->local_path;
  copy.remote_url = clone->remote_url;
  auto placing = state->place_cloned_rule(workspace_id, std::move(target), copy);
  auto placed = co_await std::move(placing);
  if (!placed) {
    if (clone->created_file) {
      auto removing = state::remove_managed_map_local_file_async(state->blocking_pool(), state->data_dir(),
                                                                 new_id, clone->created_file->string());
      co_await std::move(removing);
    }
    co_return std::unexpected(std::move(placed.error()));
  }
  state->emit_workspace_rules_updated(workspace_id);
  co_return copy;
}

std::string payload_extension(const std::optional<std::string>& file_extension) {
  if (!file_extension) return "json";
  std::string_view given = *file_extension;
  while (!given.empty() && given.front() == '.') given.remove_prefix(1);
  std::string out;
  for (char c : given) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum && out.size() < base::kCommandLimits.map_local_payload_extension_chars) out.push_back(c);
  }
  return out.empty() ? "bin" : out;
}

Answer<models::MapLocalRule> import_workspace_map_local_rule(State state, std::string workspace_id,
                                                             state::MapLocalRuleImport rule,
                                                             std::string file_content,
                                                             std::optional<std::string> file_content_base64,
                                                             std::optional<std::string> file_extension,
                                                             Target target) {
  auto payload = import_payload(std::move(file_content), file_content_base64);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  if (!state->workspace_exists(workspace_id)) co_return std::unexpected(std::string("Workspace not found"));
  const std::string new_id = base::new_uuid_v4();

  models::MapLocalRule made;
  std::optional<std::filesystem::path> written;
  if (rule.source_type == models::MapLocalSourceType::LocalFile) {
    auto path = state::map_local_payload_path(state->data_dir(), new_id, payload_extension(file_extension));
    auto writing = run_job(state->blocking_pool(),
                           [path, payload = std::move(*payload)] { return write_payload(path, payload); });
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return std::unexpected(fmt::format("Failed to write Map Local file: {}", wrote.error()));
    if (!*wrote) co_return std::unexpected(std::move(wrote->error()));
    written = path;
    made.local_path = base::decode_utf8_lossy(path.string()).to_string();
  }
  if (rule.source_type != models::MapLocalSourceType::Inline) made.remote_url = rule.remote_url;

  auto built = build_imported_rule(std::move(rule), std::move(made), new_id, state->clock());
  std::expected<void, std::string> placed = std::unexpected(std::string());
  if (built) {
    auto placing = state->place_cloned_rule(workspace_id, std::move(target), *built);
    placed = co_await std::move(placing);
  } else {
    placed = std::unexpected(std::move(built.error()));
  }
  if (!placed) {
    // The payload written above belongs to no rule.
    if (written) {
      auto removing = state::remove_managed_map_local_file_async(state->blocking_pool(), state->data_dir(),
                                                                 new_id, written->string());
      co_await std::move(removing);
    }
    co_return std::unexpected(std::move(placed.error()));
  }
  state->emit_workspace_rules_updated(workspace_id);
  co_return std::move(*built);
}

std::expected<void, std::string> e2e_switch_scenario_from_native_menu() {
  return std::unexpected(std::string("E2E native Scenario switching is only available in debug builds"));
}

}  // namespace corvane::commands::workspaces
