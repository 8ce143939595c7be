#pragma once
// The records of the two rule analyses, as the activation preview and the tunnel-gap check hand
// them to the user interface and to agents: a rule that can never fire because an earlier rule
// hides it, and a block rule that does not stop CONNECT tunnels to its host.

#include <cstdint>
#include <string>
#include <string_view>

#include "models/json_form.h"
#include "models/rule_common.h"

namespace corvane::models {

enum class ShadowReason : uint8_t {
  IdenticalPattern,    // the two URL patterns are the same text
  PatternContainment,  // the earlier pattern is a literal prefix and wildcards only, which the later one
                       // extends
};

}  // namespace corvane::models

template <>
struct corvane::models::json_form::EnumForm<corvane::models::ShadowReason> {
  static constexpr std::string_view kName = "ShadowReason";
  static constexpr std::array<std::string_view, 2> kSpellings = {"identicalPattern", "patternContainment"};
};

namespace corvane::models {

// A later rule that never fires, and the earlier one that answers everything it would. Only written.
struct ShadowedRule {
  RuleKind tool = RuleKind::MapLocal;
  std::string rule_id;
  std::string rule_name;
  std::string url_pattern;
  std::string shadowed_by_rule_id;
  std::string shadowed_by_rule_name;
  std::string shadowed_by_url_pattern;
  ShadowReason reason = ShadowReason::IdenticalPattern;

  static constexpr std::string_view kName = "ShadowedRule";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"tool"}, self.tool);
    visit(json_form::Field{"ruleId"}, self.rule_id);
    visit(json_form::Field{"ruleName"}, self.rule_name);
    visit(json_form::Field{"urlPattern"}, self.url_pattern);
    visit(json_form::Field{"shadowedByRuleId"}, self.shadowed_by_rule_id);
    visit(json_form::Field{"shadowedByRuleName"}, self.shadowed_by_rule_name);
    visit(json_form::Field{"shadowedByUrlPattern"}, self.shadowed_by_url_pattern);
    visit(json_form::Field{"reason"}, self.reason);
  }
  friend bool operator==(const ShadowedRule&, const ShadowedRule&) = default;
};

// Why a block rule misses the CONNECT of a tunnel to its host. At least one flag is set. Only written.
struct BlockTunnelGap {
  std::string host;  // the pattern's literal host, lower case
  uint16_t port = 443;
  bool method_filtered = false;          // the rule's method filter excludes CONNECT
  bool pattern_excludes_tunnel = false;  // the pattern does not match "https://{host}:{port}"

  static constexpr std::string_view kName = "BlockTunnelGap";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    visit(json_form::Field{"host"}, self.host);
    visit(json_form::Field{"port"}, self.port);
    visit(json_form::Field{"methodFiltered"}, self.method_filtered);
    visit(json_form::Field{"patternExcludesTunnel"}, self.pattern_excludes_tunnel);
  }
  friend bool operator==(const BlockTunnelGap&, const BlockTunnelGap&) = default;
};

}  // namespace corvane::models
