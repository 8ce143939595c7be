#pragma once
// The JSON forms of the network settings: the compact form the front end reads and sends (password
// included) and the pretty settings-file form, which never holds the password.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "models/json_form.h"
#include "network/config.h"

namespace corvane::models::json_form {
template <>
struct EnumForm<network::config::ParentProxyKind> {
  static constexpr std::string_view kName = "ParentProxyKind";
  static constexpr std::array<std::string_view, 2> kSpellings = {"http", "socks5"};
};
}  // namespace corvane::models::json_form

namespace corvane::network::config {

template <class Self, class V>
void ParentProxy::json_fields(Self& self, V&& visit) {
  namespace jf = models::json_form;
  visit(jf::Field{"kind"}, self.kind);
  visit(jf::Field{"host"}, self.host);
  visit(jf::Field{"port"}, self.port);
  visit(jf::Field{"username", jf::Write::WhenPresent, jf::Read::Optional}, self.username);
  visit(jf::Field{"password", jf::Write::WhenPresent, jf::Read::Optional}, self.password);
}

template <class Self, class V>
void NetworkConfig::json_fields(Self& self, V&& visit) {
  namespace jf = models::json_form;
  visit(jf::Field{"parentProxy", jf::Write::NullWhenAbsent, jf::Read::Optional}, self.parent_proxy);
  visit(jf::Field{"noProxyHosts", jf::Write::Always, jf::Read::Default}, self.no_proxy_hosts);
  visit(jf::Field{"useBuiltinResolver", jf::Write::Always, jf::Read::Default}, self.use_builtin_resolver);
  visit(jf::Field{"dnsPositiveTtlMax", jf::Write::Always, jf::Read::Default}, self.dns_positive_ttl_max);
  visit(jf::Field{"dnsNegativeTtl", jf::Write::Always, jf::Read::Default}, self.dns_negative_ttl);
  visit(jf::Field{"acceptProxyProtocol", jf::Write::Always, jf::Read::Default}, self.accept_proxy_protocol);
}

// Compact text, password included.
std::string write_json(const NetworkConfig& config);
// An already parsed value (an IPC argument). Reading never validates: call validate() next.
std::expected<NetworkConfig, std::string> read_json(const nlohmann::json& value);
// JSON text; a key given twice in an object refuses the whole record.
std::expected<NetworkConfig, std::string> read_json_text(std::string_view text);

// The settings file's text: pretty, two-space indent, the parent proxy's password left out.
std::string write_settings_file_text(const NetworkConfig& config);

}  // namespace corvane::network::config
