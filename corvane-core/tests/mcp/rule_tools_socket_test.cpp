// The rule tools as an agent uses them: JSON-RPC over the MCP socket against a running proxy on
// 127.0.0.1, curl as the client whose requests the new rules answer, and a local origin for the rest.

#include <gtest/gtest.h>

#include "mcp/mcp_test_support.h"
#include "mcp/server.h"
#include "mcp/tools/tool_host_adapter.h"
#include "proxy/echo_origin.h"
#include "proxy/running_proxy.h"

namespace corvane::mcp {
namespace {

using Json = nlohmann::json;

class RuleToolsSocketTest : public ::testing::Test {
 protected:
  RuleToolsSocketTest() {
    // The state's own MCP server, as the program starts it.
    EXPECT_TRUE(runtime_.run(proxy_.state().start_mcp_server()));
    client_ = std::make_unique<testing::RawClient>(proxy_.data_dir() / "mcp" / "default.sock");
    EXPECT_TRUE(testing::handshake(*client_));
  }
  ~RuleToolsSocketTest() override {
    client_.reset();
    (void)proxy_.state().stop_mcp_server();
  }

  // The whole JSON-RPC answer of one tools/call.
  Json answer(const std::string& tool, Json arguments) {
    arguments["responseShape"] = "structured";
    const int id = next_id_++;
    const Json request = {{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
    EXPECT_TRUE(client_->send(request.dump() + "\n"));
    for (;;) {
      const auto line = client_->line();
      if (!line) {
        ADD_FAILURE() << tool << ": no answer";
        return nullptr;
      }
      Json parsed = Json::parse(*line);
      if (parsed.value("id", -1) == id) return parsed;
    }
  }
  Json call(const std::string& tool, Json arguments = Json::object()) {
    const Json whole = answer(tool, std::move(arguments));
    if (!whole.contains("result")) {
      ADD_FAILURE() << tool << ": " << whole.dump();
      return nullptr;
    }
    return whole["result"]["structuredContent"];
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", origin_.port(), path);
  }
  std::string status_of(std::string_view path) {
    return proxy_.curl("-o /dev/null -w '%{http_code}' " + url(path));
  }

  corvane::testing::EchoOrigin origin_{{}};
  proxy::test::RunningProxy proxy_;
  corvane::testing::Runtime runtime_;
  std::unique_ptr<testing::RawClient> client_;
  int next_id_ = 2;
};

TEST_F(RuleToolsSocketTest, AddedRulesAnswerTrafficWhereTheyAreAssigned) {
  state::AppState& state = proxy_.state();
  const std::string ws = state.active_workspace_id();
  const std::string other_ws = state.create_workspace("Other")->id;  // which activates it
  ASSERT_TRUE(state.switch_workspace(ws));
  const std::string second =
      state.create_scenario(ws, models::ScenarioMetadata{"Second", std::nullopt, std::nullopt, std::nullopt})
          ->id;
  state.set_tool_enabled(models::RuleKind::MapLocal, true);
  state.set_tool_enabled(models::RuleKind::BlockList, true);

  const Json mocked =
      call("corvane_mapLocal_addRule", {{"name", "mock"},
                                        {"urlPattern", "*/mocked"},
                                        {"sourceType", "inline"},
                                        {"body", "from the rule"},
                                        {"responseHeaders", {{{"name", "x-fixture"}, {"value", "1"}}}}});
  ASSERT_EQ(mocked["success"], true) << mocked.dump();
  const Json blocked = call("corvane_blockList_addRule", {{"name", "block"}, {"urlPattern", "*/blocked"}});
  ASSERT_EQ(blocked["success"], true) << blocked.dump();
  // Stored for a scenario that is not active: it matches nothing yet.
  const Json parked = call("corvane_blockList_addRule",
                           {{"name", "parked"}, {"urlPattern", "*/parked"}, {"scenarioId", second}});
  ASSERT_EQ(parked["success"], true) << parked.dump();

  const std::string served = proxy_.curl("-i " + url("/mocked"));
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  EXPECT_NE(served.find("x-fixture: 1"), std::string::npos) << served;
  EXPECT_TRUE(served.ends_with("\r\n\r\nfrom the rule")) << served;
  EXPECT_EQ(status_of("/blocked"), "403");
  EXPECT_EQ(status_of("/parked"), "200");

  const Json listed = call("corvane_rules_list");
  ASSERT_EQ(listed["rules"].size(), 3u) << listed.dump();
  EXPECT_EQ(listed["rules"][0]["tool"], "mapLocal");
  EXPECT_EQ(listed["rules"][0]["hitCount"], 1);
  EXPECT_TRUE(listed["rules"][0].contains("lastMatchedAt"));
  EXPECT_EQ(listed["rules"][1]["id"], blocked["id"]);
  EXPECT_EQ(listed["rules"][1]["hitCount"], 1);
  EXPECT_EQ(listed["rules"][2]["hitCount"], 0);
  EXPECT_EQ(listed["rules"][2]["scenarioIds"], Json({second}));
  const Json in_second = call("corvane_blockList_listRules", {{"scenarioId", second}, {"view", "compact"}});
  EXPECT_EQ(
      in_second,
      Json({{"workspaceId", ws},
            {"view", "compact"},
            {"rules",
             {{{"id", parked["id"]}, {"name", "parked"}, {"urlPattern", "*/parked"}, {"enabled", true}}}}}));

  // Removed, the block rule stops answering.
  EXPECT_EQ(call("corvane_blockList_removeRule", {{"id", blocked["id"]}}), Json({{"success", true}}));
  EXPECT_EQ(status_of("/blocked"), "200");

  // The other workspace lists empty without being activated; a workspace that does not exist is an
  // invalid-parameters error with no data.
  EXPECT_EQ(call("corvane_rules_list", {{"workspaceId", other_ws}}),
            Json({{"workspaceId", other_ws}, {"rules", Json::array()}}));
  EXPECT_EQ(state.active_workspace_id(), ws);
  const Json missing = answer("corvane_mapLocal_listRules", {{"workspaceId", "missing"}});
  EXPECT_EQ(missing["error"], Json({{"code", -32602}, {"message", "Workspace not found"}})) << missing.dump();
}

}  // namespace
}  // namespace corvane::mcp
