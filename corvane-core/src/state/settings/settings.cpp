// Reading and writing the settings files of the data folder and of each workspace.

#include "state/settings/settings.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/blocking_pool.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/json_text_read.h"
#include "models/map_local.h"
#include "models/rule_kind.h"
#include "state/hosts/tls_passthrough_hosts.h"
#include "storage/persistence/save.h"

namespace corvane::state {

namespace fs = std::filesystem;
namespace jf = models::json_form;
namespace persistence = storage::persistence;

namespace {

// The pretty text of any record or list with a JSON form.
template <class T>
persistence::Serialized pretty_text(const T& value) {
  return jf::write_pretty(value);
}

template <class T>
void save_in_background(fs::path path, T value, std::string_view label, base::BlockingPool& pool) {
  persistence::save_json_async(std::move(path), std::move(value), label, &pretty_text<T>, pool);
}

template <class Rule>
void save_rule_file(const fs::path& workspace_dir, std::string_view file, std::string_view noun,
                    std::vector<Rule> rules, base::BlockingPool& pool) {
  const std::string label = fmt::format("{} {}", rules.size(), noun);
  save_in_background(workspace_dir / file, std::move(rules), label, pool);
}

}  // namespace

std::expected<ProxySettingsConfig, std::string> read_proxy_settings(std::string_view text) {
  return jf::from_json_text<ProxySettingsConfig>(text);
}
std::expected<McpSettingsConfig, std::string> read_mcp_settings(std::string_view text) {
  return jf::from_json_text<McpSettingsConfig>(text);
}
std::expected<ProxyConfiguredState, std::string> read_proxy_state(std::string_view text) {
  return jf::from_json_text<ProxyConfiguredState>(text);
}
std::expected<ToolsEnabledConfig, std::string> read_tools_enabled(std::string_view text) {
  return jf::from_json_text<ToolsEnabledConfig>(text);
}

std::string settings_file_text(const ProxySettingsConfig& config) {
  return jf::write_pretty(config);
}
std::string settings_file_text(const McpSettingsConfig& config) {
  return jf::write_pretty(config);
}
std::string settings_file_text(const ProxyConfiguredState& state) {
  return jf::write_pretty(state);
}
std::string settings_file_text(const ToolsEnabledConfig& config) {
  return jf::write_pretty(config);
}

ProxySettingsConfig ProxyListenSettings::proxy_settings(const TlsPassthroughHosts& tls_passthrough) const {
  const auto allow_lan = allow_lan_.read();
  const auto port = port_.read();
  return ProxySettingsConfig{*allow_lan, *port, tls_passthrough.get_tls_passthrough_hosts()};
}

SettingsSaver::SettingsSaver(fs::path data_dir, base::BlockingPool* pool)
    : data_dir_(std::move(data_dir)), pool_(pool) {}

base::BlockingPool& SettingsSaver::pool() const {
  return pool_ != nullptr ? *pool_ : base::blocking_pool();
}

void SettingsSaver::save_proxy_settings(ProxySettingsConfig config) const {
  save_in_background(data_dir_ / kProxySettingsFile, std::move(config), "proxy settings", pool());
}

void SettingsSaver::save_mcp_settings(McpSettingsConfig config) const {
  save_in_background(data_dir_ / kMcpSettingsFile, config, "MCP settings", pool());
}

void SettingsSaver::save_tools_enabled(const fs::path& workspace_dir, ToolsEnabledConfig config) const {
  save_in_background(workspace_dir / kToolsEnabledFile, config, "tools enabled state", pool());
}

template <class Rule>
void SettingsSaver::save_rules(const fs::path& workspace_dir, std::vector<Rule> rules) const {
  using Traits = models::RuleKindTraits<Rule>;
  save_rule_file(workspace_dir, Traits::kFile, Traits::kLabel, std::move(rules), pool());
}

#define CORVANE_SAVE_RULES(Rule) \
  template void SettingsSaver::save_rules(const fs::path&, std::vector<Rule>) const;
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_SAVE_RULES)
#undef CORVANE_SAVE_RULES

std::expected<void, std::string> save_proxy_state_to_file(const fs::path& data_dir, bool configured) {
  auto written = persistence::write_json_sync(data_dir / kProxyStateFile, ProxyConfiguredState{configured},
                                              "proxy state", &pretty_text<ProxyConfiguredState>);
  if (!written) spdlog::error("{}", written.error());
  return written;
}

}  // namespace corvane::state
