#pragma once
// The records of the proxy and MCP settings files ("proxy_settings.json", "mcp_settings.json"). Written
// with every key; read strictly by type and leniently by key: unknown keys are skipped, a repeated key
// or a missing required one makes the whole file unreadable. Read with json_form::from_json_text.

#include <cstdint>
#include <string>
#include <vector>

#include "models/json_form.h"

namespace corvane::models {

inline constexpr uint16_t kDefaultProxyPort = 4545;

struct ProxySettingsConfig {
  bool allow_lan = false;  // listen on every interface instead of loopback only
  uint16_t port = kDefaultProxyPort;
  std::vector<std::string> tls_passthrough_hosts;  // stored order, repeats and empty entries kept

  static constexpr std::string_view kName = "ProxySettingsConfig";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"allowLan"}, self.allow_lan);
    visit(Field{"port", Write::Always, Read::Default}, self.port);
    visit(Field{"tlsPassthroughHosts", Write::Always, Read::Default}, self.tls_passthrough_hosts);
  }
  friend bool operator==(const ProxySettingsConfig&, const ProxySettingsConfig&) = default;
};

struct McpSettingsConfig {
  bool enabled = false;
  // A file written before this switch existed reads as hiding sensitive data.
  bool hide_sensitive_data = true;

  static constexpr std::string_view kName = "McpSettingsConfig";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"enabled"}, self.enabled);
    visit(Field{"hideSensitiveData", Write::Always, Read::Default}, self.hide_sensitive_data);
  }
  friend bool operator==(const McpSettingsConfig&, const McpSettingsConfig&) = default;
};

}  // namespace corvane::models
