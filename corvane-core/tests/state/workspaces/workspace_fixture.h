#pragma once
// A state over the real rule engine in a temporary HOME, whose background saves run on the calling
// thread, so the files and the order of every write are known when an operation returns; and a
// recording sink connected to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "models/block_rule.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/app_state_support.h"
#include "state/recording_event_sink.h"

namespace corvane::state::testing {

// Runs each job at once on the poster's thread: a save requested by an operation has landed (or
// failed) when the operation returns.
class InlinePool final : public base::BlockingPool {
 public:
  void post(Job job) override { job(); }
};

struct WorkspaceFixture : ::testing::Test {
  ScratchHome home;
  base::ManualClock clock;
  InlinePool pool;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<AppState> state;

  fs::path dir() const { return home.data_dir(); }
  fs::path folder(const std::string& id) const { return dir() / "workspaces" / id; }

  void start() {
    AppStateOptions options;
    options.clock = &clock;
    options.pool = &pool;
    options.system_proxy = std::make_shared<RecordingSystemProxy>();
    state = AppState::create(dir(), options);
    state->events().connect(sink);
  }
  rules::RuleEngine& engine() { return *state->rule_engine(); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : sink->emitted()) out.push_back(e.event);
    return out;
  }

  static models::BlockRule block_rule(const std::string& id, const std::string& pattern = "*/blocked*") {
    models::BlockRule rule;
    rule.common.id = id;
    rule.common.name = id;
    rule.common.url_pattern = pattern;
    rule.common.enabled = true;
    return rule;
  }
};

// The events of a switch that found a sink, in order.
inline const std::vector<std::string> kSwitchEvents = {
    "tools:enabled-updated",  // the runtime apply
    "tools:map-local-updated",    "tools:breakpoints-updated",
    "tools:block-rules-updated",  "tools:throttle-rules-updated",
    "tools:script-rules-updated", "tools:enabled-updated",
    "workspaces:updated"};

}  // namespace corvane::state::testing
