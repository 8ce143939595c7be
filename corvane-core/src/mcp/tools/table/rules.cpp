// The tool table: the single-rule tools of Map Local, Breakpoint and Block List rules.

#include "mcp/tools/rules/descriptions.h"
#include "mcp/tools/table/rows.h"

namespace corvane::mcp::tools::table {

std::expected<void, std::string> add_rule_tools(ToolRegistry& registry) {
  using H = CorvaneToolHandler;
  constexpr ToolRuns kPool = ToolRuns::BlockingPool;
  return first_failure({
      // The rule tools: listings and every add, remove, priority, assignment and annotation change
      // hold the workspace mutation lock, and updates write rule files.
      add_row<&H::add_rule<models::MapLocalRule>, kPool>(registry, "corvane_mapLocal_addRule",
                                                         rule_tools::kAddMapLocalRule),
      add_row<&H::update_rule<models::MapLocalRule>, kPool>(registry, "corvane_mapLocal_updateRule",
                                                            rule_tools::kUpdateMapLocalRule),
      add_row<&H::remove_rule<models::MapLocalRule>, kPool>(registry, "corvane_mapLocal_removeRule",
                                                            rule_tools::kRemoveMapLocalRule),
      add_row<&H::list_kind_rules<models::MapLocalRule>, kPool>(registry, "corvane_mapLocal_listRules",
                                                                rule_tools::kListMapLocalRules),
      add_row<&H::add_rule<models::BreakpointRule>, kPool>(registry, "corvane_breakpoints_addRule",
                                                           rule_tools::kAddBreakpoint),
      add_row<&H::update_rule<models::BreakpointRule>, kPool>(registry, "corvane_breakpoints_updateRule",
                                                              rule_tools::kUpdateBreakpoint),
      add_row<&H::remove_rule<models::BreakpointRule>, kPool>(registry, "corvane_breakpoints_removeRule",
                                                              rule_tools::kRemoveBreakpoint),
      add_row<&H::list_kind_rules<models::BreakpointRule>, kPool>(registry, "corvane_breakpoints_listRules",
                                                                  rule_tools::kListBreakpoints),
      add_row<&H::add_rule<models::BlockRule>, kPool>(registry, "corvane_blockList_addRule",
                                                      rule_tools::kAddBlockRule),
      add_row<&H::update_rule<models::BlockRule>, kPool>(registry, "corvane_blockList_updateRule",
                                                         rule_tools::kUpdateBlockRule),
      add_row<&H::remove_rule<models::BlockRule>, kPool>(registry, "corvane_blockList_removeRule",
                                                         rule_tools::kRemoveBlockRule),
      add_row<&H::list_kind_rules<models::BlockRule>, kPool>(registry, "corvane_blockList_listRules",
                                                             rule_tools::kListBlockRules),
  });
}

}  // namespace corvane::mcp::tools::table
