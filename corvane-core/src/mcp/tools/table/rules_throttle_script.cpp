// The tool table: the single-rule tools of network-conditioning and script rules, and the tools over rules of
// every kind.

#include "mcp/tools/rules/descriptions.h"
#include "mcp/tools/table/rows.h"

namespace corvane::mcp::tools::table {

std::expected<void, std::string> add_throttle_script_and_rule_set_tools(ToolRegistry& registry) {
  using H = CorvaneToolHandler;
  constexpr ToolRuns kPool = ToolRuns::BlockingPool;
  return first_failure({
      add_row<&H::add_rule<models::ThrottleRule>, kPool>(registry, "corvane_networkConditioning_addRule",
                                                         rule_tools::kAddThrottleRule),
      add_row<&H::update_rule<models::ThrottleRule>, kPool>(
          registry, "corvane_networkConditioning_updateRule", rule_tools::kUpdateThrottleRule),
      add_row<&H::remove_rule<models::ThrottleRule>, kPool>(
          registry, "corvane_networkConditioning_removeRule", rule_tools::kRemoveThrottleRule),
      add_row<&H::list_kind_rules<models::ThrottleRule>, kPool>(
          registry, "corvane_networkConditioning_listRules", rule_tools::kListThrottleRules),
      add_row<&H::add_rule<models::ScriptRule>, kPool>(registry, "corvane_scripting_addRule",
                                                       rule_tools::kAddScriptRule),
      add_row<&H::update_rule<models::ScriptRule>, kPool>(registry, "corvane_scripting_updateRule",
                                                          rule_tools::kUpdateScriptRule),
      add_row<&H::remove_rule<models::ScriptRule>, kPool>(registry, "corvane_scripting_removeRule",
                                                          rule_tools::kRemoveScriptRule),
      add_row<&H::list_kind_rules<models::ScriptRule>, kPool>(registry, "corvane_scripting_listRules",
                                                              rule_tools::kListScriptRules),
      add_row<&H::list_rules, kPool>(registry, "corvane_rules_list", rule_tools::kListRules),
      add_row<&H::set_rule_priority, kPool>(registry, "corvane_rules_setPriority", rule_tools::kSetPriority),
      add_row<&H::assign_rule, kPool>(registry, "corvane_rules_assign", rule_tools::kAssign),
      add_row<&H::annotate_rule, kPool>(registry, "corvane_rules_annotate", rule_tools::kAnnotate),
      add_row<&H::create_rule_batch, kPool>(registry, "corvane_rules_createBatch",
                                            rule_batch::kCreateBatchDescription),
  });
}

}  // namespace corvane::mcp::tools::table
