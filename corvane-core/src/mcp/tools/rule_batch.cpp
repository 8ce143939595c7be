// The rule batch tool.

#include "mcp/tools/rule_batch.h"

#include <fmt/format.h>

#include <utility>

#include "base/uuid.h"
#include "state/app_state.h"

namespace corvane::mcp::tools::rule_batch {

CreateRuleBatchOutput CreateRuleBatchOutput::failure(std::string message) {
  CreateRuleBatchOutput out;
  out.error = std::move(message);
  return out;
}

state::rule_batch::BatchRuleSpec build_spec(BatchRuleInput entry, base::Timestamp now) {
  return std::visit(
      [&](auto& e) -> state::rule_batch::BatchRuleSpec {
        return models::new_rule_from(e.rule, base::new_uuid_v4(), now);
      },
      entry.value);
}

CreateRuleBatchOutput create_batch(state::AppState& state, CreateRuleBatchInput input) {
  auto assignment = input.assignment.resolve();
  if (!assignment) return CreateRuleBatchOutput::failure(std::move(assignment.error()));
  std::vector<state::rule_batch::BatchRuleSpec> specs;
  specs.reserve(input.rules.size());
  for (auto& entry : input.rules) {
    auto spec = build_spec(std::move(entry), base::Timestamp::now(state.clock()));
    const auto& pattern =
        std::visit([](const auto& rule) -> const std::string& { return rule.common.url_pattern; }, spec);
    if (auto refused = rule_common::url_pattern_refusal(pattern))
      return CreateRuleBatchOutput::failure(fmt::format("Rule at index {}: {}", specs.size(), *refused));
    specs.push_back(std::move(spec));
  }
  auto result = state.reconcile_rule_batch_in(std::move(input.workspace_id), std::move(specs),
                                              std::move(*assignment), std::move(input.prune_external_keys));
  if (!result) return CreateRuleBatchOutput::failure(std::move(result.error()));
  CreateRuleBatchOutput out;
  out.success = true;
  out.rules.reserve(result->outcomes.size());
  for (auto& o : result->outcomes)
    out.rules.push_back({static_cast<McpRuleKind>(o.kind), std::move(o.rule_id), std::move(o.external_key),
                         o.created, o.unchanged});
  out.pruned.reserve(result->prune_outcomes.size());
  for (auto& p : result->prune_outcomes) {
    std::optional<McpRuleKind> tool;
    if (p.kind) tool = static_cast<McpRuleKind>(*p.kind);
    out.pruned.push_back({std::move(p.external_key), tool, std::move(p.rule_id), p.removed});
  }
  out.created = result->created;
  out.updated = result->updated;
  out.unchanged = result->unchanged;
  out.deleted = result->pruned;
  return out;
}

}  // namespace corvane::mcp::tools::rule_batch
