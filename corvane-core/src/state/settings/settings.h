#pragma once
// The settings files kept in the data folder and in each workspace folder (their records live in
// models/settings_files.h and models/scenario_tools.h, beside "proxy_state.json" here), and the saves
// that write them and the active workspace's rule files. Each save is handed an owned copy of the
// state, taken by the caller under the locks that guard it, so the file receives the state as it
// was when the save was requested.
//
// Every record is written pretty with all its keys. Reading refuses a repeated key, a value of the
// wrong type and a missing required key; other missing keys take the records' defaults, unknown keys
// are ignored, and the positional array form is accepted too.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked_value.h"
#include "models/json_form.h"
#include "models/scenario_tools.h"
#include "models/settings_files.h"
#include "state/workspaces/workspaces.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::models {
struct MapLocalRule;
struct BlockRule;
struct BreakpointRule;
struct ScriptRule;
struct ThrottleRule;
}  // namespace corvane::models

namespace corvane::state {

class TlsPassthroughHosts;

inline constexpr std::string_view kProxySettingsFile = "proxy_settings.json";
inline constexpr std::string_view kMcpSettingsFile = "mcp_settings.json";
inline constexpr std::string_view kProxyStateFile = "proxy_state.json";

using models::kDefaultProxyPort;
using models::McpSettingsConfig;
using models::ProxySettingsConfig;
using models::ToolsEnabledConfig;

// "proxy_state.json": whether this program has the system proxy pointed at itself, so that a start
// after a crash can put it back.
struct ProxyConfiguredState {
  bool configured = false;

  static constexpr std::string_view kName = "ProxyConfiguredState";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(models::json_form::Field{"configured"}, self.configured);
  }
  friend bool operator==(const ProxyConfiguredState&, const ProxyConfiguredState&) = default;
};

// Readers of the files' text; the message carries the position. The start-up load hands them to
// the persistence layer, which sets a refused file aside.
std::expected<ProxySettingsConfig, std::string> read_proxy_settings(std::string_view text);
std::expected<McpSettingsConfig, std::string> read_mcp_settings(std::string_view text);
std::expected<ProxyConfiguredState, std::string> read_proxy_state(std::string_view text);
std::expected<ToolsEnabledConfig, std::string> read_tools_enabled(std::string_view text);

// The pretty file text of each record.
std::string settings_file_text(const ProxySettingsConfig& config);
std::string settings_file_text(const McpSettingsConfig& config);
std::string settings_file_text(const ProxyConfiguredState& state);
std::string settings_file_text(const ToolsEnabledConfig& config);

// The allow-LAN switch and the proxy port, each behind its own lock.
class ProxyListenSettings {
 public:
  bool allow_lan() const { return allow_lan_.get(); }
  uint16_t port() const { return port_.get(); }
  void set_allow_lan(bool allow) { allow_lan_.set(allow); }
  void set_port(uint16_t port) { port_.set(port); }

  // The three values the proxy settings file holds, read in the lock order allow-LAN, port, then
  // the pass-through list, all held together so the file never pairs values from two changes.
  ProxySettingsConfig proxy_settings(const TlsPassthroughHosts& tls_passthrough) const;

 private:
  base::LockedValue<bool> allow_lan_{false};
  base::LockedValue<uint16_t> port_{kDefaultProxyPort};
};

// The saves of the settings files in the data folder and of the rule files in the active
// workspace's folder. Background saves return at once and only log their outcome; they create no
// folders. `pool` runs the background writes (the shared blocking pool when null).
class SettingsSaver {
 public:
  explicit SettingsSaver(std::filesystem::path data_dir, base::BlockingPool* pool = nullptr);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // "proxy_settings.json", label "proxy settings".
  void save_proxy_settings(ProxySettingsConfig config) const;
  // "mcp_settings.json", label "MCP settings".
  void save_mcp_settings(McpSettingsConfig config) const;
  // A workspace's "tools_enabled.json", label "tools enabled state".
  void save_tools_enabled(const std::filesystem::path& workspace_dir, ToolsEnabledConfig config) const;

  // A kind's rule file, label "{n} " and the kind's label ("{n} map-local rules", "{n} breakpoints",
  // ...). The list takes the engine's order. Defined for the five records.
  template <class Rule>
  void save_rules(const std::filesystem::path& workspace_dir, std::vector<Rule> rules) const;

 private:
  base::BlockingPool& pool() const;

  std::filesystem::path data_dir_;
  base::BlockingPool* pool_;
};

// "proxy_state.json", written on the calling thread (label "proxy state"). A failure is logged at
// error level and also returned, so the caller can decide whether to trust its flag.
std::expected<void, std::string> save_proxy_state_to_file(const std::filesystem::path& data_dir,
                                                          bool configured);

}  // namespace corvane::state
