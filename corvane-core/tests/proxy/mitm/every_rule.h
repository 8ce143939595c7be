#pragma once
// One active rule of each kind that acts on a request, each on paths of its own, for the tests that
// send decrypted requests through them all:
// - "/block*" is refused by a block rule;
// - "/mocked*" is answered by Map Local with `body`;
// - "/pause*" parks at a request breakpoint;
// - "/script*" has its body replaced by a script run (the test's recorder answers `script_body`);
// - "/slow*" is delayed by 5 ms each way.

#include <gtest/gtest.h>

#include <string>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "proxy/script_fakes.h"
#include "rules/engine.h"
#include "rules/rule_fixtures.h"
#include "state/app_state.h"
#include "support/tool_switches.h"

namespace corvane::proxy::testing {

inline void add_every_request_rule(state::AppState& state, RecordingScriptRuns& runs, const std::string& body,
                                   const std::string& script_body) {
  using rules::testing::common;
  auto& engine = *state.rule_engine();
  models::BlockRule block;
  block.common = common("block", "*/block*");
  ASSERT_TRUE(engine.add(block));
  models::MapLocalRule local;
  local.common = common("local", "*/mocked*");
  local.source_type = models::MapLocalSourceType::Inline;
  local.body = body;
  ASSERT_TRUE(engine.add(local));
  models::BreakpointRule pause;
  pause.common = common("pause", "*/pause*");
  pause.break_request = true;
  ASSERT_TRUE(engine.add(pause));
  models::ScriptRule script;
  script.common = common("script", "*/script*");
  script.script = "fn on_request(r) { r }";
  script.run_on_request = true;
  ASSERT_TRUE(engine.add(script));
  script::RequestScriptOutput rewritten;
  rewritten.body = models::Bytes(script_body.begin(), script_body.end());
  runs.answers["script"].request = rewritten;
  runs.sync();
  models::ThrottleRule slow;
  slow.common = common("slow", "*/slow*");
  slow.request_delay_ms = 5;
  slow.response_delay_ms = 5;
  ASSERT_TRUE(engine.add(slow));

  models::ScenarioRuleRefs refs;
  refs.block_list = {"block"};
  refs.map_local = {"local"};
  refs.breakpoints = {"pause"};
  refs.scripting = {"script"};
  refs.network_conditioning = {"slow"};
  models::ScenarioToolStates tools;
  tools.map_local = tools.breakpoints = tools.block_list = true;
  tools.network_conditioning = tools.scripting = true;
  engine.set_active_rule_refs(refs, tools);
  state::ToolSwitchesForTests::set(state, tools);
}

}  // namespace corvane::proxy::testing
