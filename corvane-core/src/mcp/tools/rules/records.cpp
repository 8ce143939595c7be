// The tool views of stored rules.

#include "mcp/tools/rules/records.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::mcp::tools::rule_tools {

namespace {

template <class Info>
Info head(const models::RuleCommon& rule, RuleListingMeta meta) {
  Info info;
  info.id = rule.id;
  info.name = rule.name;
  info.url_pattern = rule.url_pattern;
  info.enabled = rule.enabled;
  info.meta = std::move(meta);
  return info;
}

}  // namespace

MapLocalRuleInfo MapLocalRuleInfo::make(const models::MapLocalRule& rule, RuleListingMeta meta,
                                        McpListView view) {
  auto info = head<MapLocalRuleInfo>(rule.common, std::move(meta));
  if (view == McpListView::Compact) return info;
  info.source_type = static_cast<models::McpMapLocalSourceType>(rule.source_type);
  info.local_path = rule.local_path;
  info.remote_url = rule.remote_url;
  info.body = rule.body;
  info.status_code = rule.status_code;
  info.response_headers = rule.response_headers;
  info.match = rule.match;
  info.method = rule.common.method;
  return info;
}

BreakpointRuleInfo BreakpointRuleInfo::make(const models::BreakpointRule& rule, RuleListingMeta meta,
                                            McpListView view) {
  auto info = head<BreakpointRuleInfo>(rule.common, std::move(meta));
  if (view == McpListView::Compact) return info;
  info.break_request = rule.break_request;
  info.break_response = rule.break_response;
  info.method = rule.common.method;
  return info;
}

BlockRuleTunnelGapInfo BlockRuleTunnelGapInfo::from(models::BlockTunnelGap gap) {
  std::string fixes;
  if (gap.pattern_excludes_tunnel)
    fixes = fmt::format("widen urlPattern to cover 'https://{}:{}'", gap.host, gap.port);
  if (gap.method_filtered) {
    if (!fixes.empty()) fixes += ", and ";
    fixes += "clear the method filter, or set it to CONNECT to target only the tunnel";
  }
  std::string remedy =
      fmt::format("Add '{}' to the SSL list so its traffic is decrypted, or {}.", gap.host, fixes);
  return BlockRuleTunnelGapInfo{std::move(gap.host), gap.port, gap.method_filtered,
                                gap.pattern_excludes_tunnel, std::move(remedy)};
}

BlockRuleInfo BlockRuleInfo::make(const models::BlockRule& rule, RuleListingMeta meta, McpListView view,
                                  std::optional<models::BlockTunnelGap> gap) {
  auto info = head<BlockRuleInfo>(rule.common, std::move(meta));
  if (view == McpListView::Compact) return info;
  info.method = rule.common.method;
  if (!std::holds_alternative<models::BlockAction::Forbidden>(rule.action.value)) info.action = rule.action;
  info.client = rule.client;
  if (gap) info.tunnel_gap = BlockRuleTunnelGapInfo::from(std::move(*gap));
  return info;
}

ThrottleRuleInfo ThrottleRuleInfo::make(const models::ThrottleRule& rule, RuleListingMeta meta,
                                        McpListView view) {
  auto info = head<ThrottleRuleInfo>(rule.common, std::move(meta));
  if (view == McpListView::Compact) return info;
  info.method = rule.common.method;
  info.request_delay_ms = rule.request_delay_ms;
  info.response_delay_ms = rule.response_delay_ms;
  return info;
}

ScriptRuleInfo ScriptRuleInfo::make(const models::ScriptRule& rule, RuleListingMeta meta, McpListView view) {
  auto info = head<ScriptRuleInfo>(rule.common, std::move(meta));
  if (view == McpListView::Compact) return info;
  info.script = rule.script;
  info.run_on_request = rule.run_on_request;
  info.run_on_response = rule.run_on_response;
  info.method = rule.common.method;
  return info;
}

}  // namespace corvane::mcp::tools::rule_tools
