#pragma once
// A real AppState over the real rule engine in a temporary data directory, whose background saves
// run on the posting thread (so every file is written when a call returns), on a manual clock; its
// tool handler, a runtime to run calls on, and a recording sink. For tools whose effect goes through
// workspace switches, which reload the engine from the files.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "mcp/tools/tool_handler.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/recording_event_sink.h"
#include "state/workspaces/workspace_fixture.h"
#include "support/runtime.h"

namespace corvane::mcp::tools::testing {

using Json = nlohmann::json;

struct EngineToolFixture : ::testing::Test {
  state::testing::ScratchHome home;
  base::ManualClock clock{base::WallTime(std::chrono::seconds(1'797'400'000))};
  state::testing::InlinePool saves;
  std::shared_ptr<state::AppState> app = start();
  std::shared_ptr<state::RecordingEventSink> sink = [this] {
    auto made = std::make_shared<state::RecordingEventSink>();
    app->events().connect(made);
    return made;
  }();
  base::ThreadBlockingPool tool_pool{1};
  corvane::testing::Runtime runtime;
  std::shared_ptr<CorvaneToolHandler> handler = [this] {
    auto made = CorvaneToolHandler::create(app, &tool_pool);
    EXPECT_TRUE(made) << made.error();
    return *made;
  }();

  // A state over the same data directory, as the next start of the program builds it.
  std::shared_ptr<state::AppState> start() {
    state::AppStateOptions options;
    options.clock = &clock;
    options.pool = &saves;
    options.system_proxy = std::make_shared<state::testing::RecordingSystemProxy>();
    return state::AppState::create(home.data_dir(), options);
  }

  state::AppState& state() { return *app; }

  ToolOutcome call(std::string name, std::optional<std::string> arguments = std::nullopt) {
    return runtime.run(handler->call_tool(std::move(name), std::move(arguments), RequestContext{}));
  }

  // The structured answer of a call that must not fail before its body, asked for as "structured".
  Json structured(const std::string& name, Json arguments = Json::object()) {
    arguments["responseShape"] = "structured";
    const auto outcome = call(name, arguments.dump());
    EXPECT_TRUE(outcome) << name << ": " << (outcome ? "" : outcome.error().message);
    if (!outcome || !outcome->structured_content) return nullptr;
    return *outcome->structured_content;
  }

  // The JSON-RPC error message of a call refused before its body ran.
  std::string refused(const std::string& name, const Json& arguments) {
    const auto outcome = call(name, arguments.dump());
    EXPECT_FALSE(outcome) << name << " ran";
    if (outcome) return "";
    EXPECT_EQ(outcome.error().code, -32602);
    return outcome.error().message;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : sink->emitted()) out.push_back(e.event);
    return out;
  }
};

}  // namespace corvane::mcp::tools::testing
