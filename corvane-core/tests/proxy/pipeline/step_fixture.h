#pragma once
// A real application state in a scratch data directory on a manual clock, for testing pipeline
// steps one at a time: helpers store a request, arm breakpoint and script rules in the state's rule
// engine, and release a paused step the way the window does.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "models/conditioning_rules.h"
#include "models/exchange.h"
#include "models/workspace.h"
#include "proxy/pipeline/context.h"
#include "proxy/test_util.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/app_state_support.h"
#include "state/recording_event_sink.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/traffic_store.h"
#include "support/tool_switches.h"

namespace corvane::proxy::testing {

// The URL the step tests store their exchange under.
inline constexpr const char* kUrl = "http://api.test/items";

// A body as text; "<absent>" when there is none.
inline std::string text_of(const std::optional<models::Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<absent>");
}
inline std::string text_of(const std::optional<SharedBytes>& bytes) {
  return bytes ? std::string(bytes->view()) : std::string("<absent>");
}

// Resumes without edits; tests fill the fields they edit.
inline state::BreakpointAction resume() {
  state::BreakpointAction action;
  action.continue_request = true;
  return action;
}
inline state::BreakpointAction cancel() {
  state::BreakpointAction action;
  action.continue_request = false;
  return action;
}

struct StepFixture : ::testing::Test {
  state::testing::ScratchHome home;
  base::ManualClock clock;
  // The state's saves run here, so they land before the scratch home goes.
  std::shared_ptr<base::ThreadBlockingPool> pool = std::make_shared<base::ThreadBlockingPool>(1);
  std::shared_ptr<state::AppState> owner = make_state();
  state::AppState& state = *owner;
  // What the steps see of it.
  pipeline::AppStateContext context{*owner};
  std::shared_ptr<state::RecordingEventSink> sink = std::make_shared<state::RecordingEventSink>();
  boost::asio::io_context io;  // one thread, like a client connection's task

  std::shared_ptr<state::AppState> make_state() {
    state::AppStateOptions options;
    options.clock = &clock;
    options.pool = pool.get();
    options.rule_engine = rules::RuleEngine::create(clock);
    return state::AppState::create(home.data_dir(), options);
  }

  StepFixture() {
    state.events().connect(sink);  // a window that shows the hits
    corvane::state::ToolSwitchesForTests::set(state, corvane::models::RuleKind::Breakpoints, true);
  }
  ~StepFixture() override { pool->join(); }

  void store_request(const std::string& id, const std::string& url, const std::string& method = "GET") {
    models::HttpRequest request;
    request.id = id;
    request.method = method;
    request.url = url;
    request.timestamp = base::Timestamp::now(clock);
    state.traffic().emit_request(request);
  }
  models::RequestDetails stored(const std::string& id) {
    auto details = state.traffic().get_request_details(id);
    EXPECT_TRUE(details.has_value()) << id;
    return details.value_or(models::RequestDetails{});
  }
  std::optional<models::TimingInfo> timing(const std::string& id) { return stored(id).meta.timing; }

  // Rules are stored and made active in the state's rule engine.
  void break_requests(const std::string& pattern, const std::string& rule_id, bool also_responses = false) {
    add(pattern, rule_id, true, also_responses);
  }
  void break_responses(const std::string& pattern, const std::string& rule_id) {
    add(pattern, rule_id, false, true);
  }
  void match_response_script(const std::string& pattern) {
    models::ScriptRule rule;
    rule.common = rule_common("script-" + std::to_string(active_.scripting.size()), pattern);
    rule.script = "fn on_response(r) { r }";
    rule.run_on_response = true;
    active_.scripting.push_back(rule.common.id);
    ASSERT_TRUE(state.rule_engine()->add(rule));
    activate();
  }
  void set_tool_enabled(models::RuleKind kind, bool on) {
    corvane::state::ToolSwitchesForTests::set(state, kind, on);
  }
  uint64_t breakpoint_hits(const std::string& rule_id) {
    const auto stats = state.rule_engine()->hit_stats(models::RuleKind::Breakpoints);
    const auto it = stats.find(rule_id);
    return it == stats.end() ? 0 : it->second.hits;
  }
  // The tracked rule as the response side sees it: only a rule that also breaks responses shows.
  std::optional<std::string> tracked_rule(const std::string& request_id) {
    return state.get_tracked_response_breakpoint_rule(request_id);
  }
  void track(const std::string& request_id, const std::string& rule_id) {
    state.track_request_breakpoint_rule(request_id, rule_id);
  }

  // The hits shown so far, as they were parked.
  const std::vector<state::BreakpointHit>& hits() { return hits_; }

  // Runs a step that does not pause.
  template <class T>
  T run(boost::asio::awaitable<T> step) {
    return testing::run(io, std::move(step));
  }
  // Runs a step until it parks, moves the clock by `pause`, then delivers the decision as the window
  // would; without a decision the clock runs out the pause's 300 s instead.
  template <class T>
  T run_paused(boost::asio::awaitable<T> step, std::optional<state::BreakpointAction> decision,
               std::chrono::nanoseconds pause = std::chrono::milliseconds(5)) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(step)); },
        boost::asio::detached);
    auto pending = state.breakpoints().pending();
    for (int i = 0; i < 1000 && !out && pending.empty(); ++i) {
      pump();
      pending = state.breakpoints().pending();
    }
    EXPECT_EQ(pending.size(), 1u) << "the step did not pause";
    if (pending.size() == 1) {
      hits_.push_back(pending[0].hit);
      if (decision) {
        clock.advance(pause);
        decision->hit_id = pending[0].hit.id;
        EXPECT_TRUE(state.resolve_breakpoint(*decision));
      } else {
        clock.advance(std::chrono::seconds(300));
      }
    }
    for (int i = 0; i < 2000 && !out; ++i) pump();
    EXPECT_TRUE(out.has_value()) << "the step did not finish";
    return std::move(*out);
  }

 private:
  void pump() {
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  models::RuleCommon rule_common(const std::string& id, const std::string& pattern) {
    models::RuleCommon c;
    c.id = id;
    c.name = "rule " + id;
    c.url_pattern = pattern;
    c.created_at = base::Timestamp::now(clock);
    c.updated_at = c.created_at;
    return c;
  }
  void add(const std::string& pattern, const std::string& id, bool request, bool response) {
    models::BreakpointRule rule;
    rule.common = rule_common(id, pattern);
    rule.break_request = request;
    rule.break_response = response;
    active_.breakpoints.push_back(id);
    ASSERT_TRUE(state.rule_engine()->add(rule));
    activate();
  }
  void activate() {
    models::ScenarioToolStates tools;
    tools.breakpoints = true;
    tools.scripting = true;
    state.rule_engine()->set_active_rule_refs(active_, tools);
  }
  models::ScenarioRuleRefs active_;
  std::vector<state::BreakpointHit> hits_;
};

}  // namespace corvane::proxy::testing
