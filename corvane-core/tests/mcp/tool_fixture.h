#pragma once
// A real AppState in a temporary data directory on a manual clock, its tool handler, and a runtime to
// run calls on, as an MCP session would.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/blocking_pool.h"
#include "base/clock.h"
#include "mcp/tools/tool_handler.h"
#include "state/app_state_support.h"
#include "support/runtime.h"

namespace corvane::mcp::tools::testing {

using Json = nlohmann::json;

struct ToolFixture : ::testing::Test {
  ToolFixture() = default;
  // A state made with options `adjust` changes.
  explicit ToolFixture(const std::function<void(state::AppStateOptions&)>& adjust)
      : built(
            state::testing::build_state(home.data_dir(), clock, nullptr, state_runtime.executor(), adjust)) {}

  state::testing::ScratchHome home;
  base::ManualClock clock{base::WallTime(std::chrono::seconds(1'797'400'000))};
  // The state's own, ended after the state and before the clock: a recording's writer may still be
  // asleep on the clock when a test ends.
  corvane::testing::Runtime state_runtime{1};
  state::testing::Built built =
      state::testing::build_state(home.data_dir(), clock, nullptr, state_runtime.executor());
  base::ThreadBlockingPool tool_pool{1};
  corvane::testing::Runtime runtime;
  std::shared_ptr<CorvaneToolHandler> handler = [this] {
    auto made = CorvaneToolHandler::create(built.state, &tool_pool);
    EXPECT_TRUE(made) << made.error();
    return *made;
  }();

  state::AppState& state() { return *built.state; }

  ToolOutcome call(std::string name, std::optional<std::string> arguments = std::nullopt) {
    return runtime.run(handler->call_tool(std::move(name), std::move(arguments), RequestContext{}));
  }

  // The structured answer of a call that must succeed, asked for as "structured".
  Json structured(const std::string& name, Json arguments = Json::object()) {
    arguments["responseShape"] = "structured";
    const auto outcome = call(name, arguments.dump());
    EXPECT_TRUE(outcome) << name << ": " << (outcome ? "" : outcome.error().message);
    if (!outcome || !outcome->structured_content) return nullptr;
    return *outcome->structured_content;
  }
};

}  // namespace corvane::mcp::tools::testing
