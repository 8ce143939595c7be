// The rules part's background saves of the active workspace's rule files.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "filter/evaluator.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "platform/system_proxy.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/mcp/mcp.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/saved_filters.h"
#include "storage/persistence/load.h"

namespace corvane::state {

// --- rule files ---

template <class Rule>
void AppStateRules::save_rules_to_file() const {
  fields().saver.save_rules(app().workspace_dir(), fields().rule_engine->list<Rule>());
}

#define CORVANE_SAVE_RULES_TO_FILE(Rule) template void AppStateRules::save_rules_to_file<Rule>() const;
CORVANE_FOR_EACH_RULE_RECORD(CORVANE_SAVE_RULES_TO_FILE)
#undef CORVANE_SAVE_RULES_TO_FILE

}  // namespace corvane::state
