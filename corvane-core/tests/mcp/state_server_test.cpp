// The MCP server the state holds, as the program and its commands drive it: a real socket in the
// state's data directory, a client that completes initialization and reads the state's tools.

#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/identity.h"
#include "mcp/mcp_test_support.h"
#include "mcp/server.h"
#include "mcp/tool_fixture.h"
#include "state/recording_event_sink.h"

namespace corvane::mcp {
namespace {

using tools::testing::Json;

struct StateMcpServerTest : tools::testing::ToolFixture {
  std::filesystem::path socket() { return state().data_dir() / "mcp" / "default.sock"; }
};

TEST_F(StateMcpServerTest, StartServesTheStatesToolsRecordsClientsAndStopEndsIt) {
  auto sink = std::make_shared<state::RecordingEventSink>();
  state().events().connect(sink);
  EXPECT_FALSE(state().mcp_server_running());
  EXPECT_FALSE(state().get_mcp_endpoint_info().running);

  ASSERT_TRUE(runtime.run(state().start_mcp_server()));
  EXPECT_TRUE(state().mcp_server_running());
  const auto again = runtime.run(state().start_mcp_server());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "MCP server is already running");

  {
    testing::RawClient client(socket());
    ASSERT_TRUE(testing::handshake(client));
    ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                            "\n"));
    const auto listed = client.line();
    ASSERT_TRUE(listed);
    EXPECT_EQ(Json::parse(*listed).at("result").at("tools").size(), handler->registry().size());
  }
  const auto info = state().get_mcp_endpoint_info();
  EXPECT_TRUE(info.running);
  EXPECT_EQ(info.configuration_revision, 1u);
  ASSERT_EQ(info.connections.size(), 1u);
  EXPECT_EQ(info.connections[0].client, McpClientTarget::ClaudeCode);
  EXPECT_EQ(info.connections[0].version, "1.2.0");
  const auto announced = sink->payloads_of("mcp:client-connected");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(Json::parse(announced[0]).at("client"), "claude-code");

  ASSERT_TRUE(state().stop_mcp_server());
  EXPECT_FALSE(state().mcp_server_running());
  EXPECT_FALSE(std::filesystem::exists(socket()));
  const auto second = state().stop_mcp_server();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "MCP server is not running");
  EXPECT_TRUE(state().get_mcp_endpoint_info().connections.empty());

  // A restart with the same configuration keeps the revision.
  ASSERT_TRUE(runtime.run(state().start_mcp_server()));
  EXPECT_EQ(state().get_mcp_endpoint_info().configuration_revision, 1u);
  EXPECT_TRUE(state().stop_mcp_server());
}

// The initialize answer of a session over the state is its handler's server information, naming
// the revision the exchange chose.
TEST_F(StateMcpServerTest, InitializeAnswersWithTheHandlersServerInformation) {
  const identity::ServerInformation info = handler->get_info();
  EXPECT_EQ(info.protocol_version, "2025-06-18");
  EXPECT_EQ(models::json_form::write_compact(info.capabilities), R"({"tools":{}})");
  EXPECT_EQ(info.server_info, identity::implementation());
  EXPECT_EQ(info.server_info.name, "corvanemcp");
  ASSERT_EQ(info.server_info.icons.size(), 1u);
  EXPECT_EQ(info.server_info.icons[0].src, identity::icon_data_uri());
  EXPECT_EQ(info.instructions, identity::instructions());
  EXPECT_EQ(models::json_form::write_compact(info.server_info), identity::implementation_json());

  ASSERT_TRUE(runtime.run(state().start_mcp_server()));
  testing::RawClient client(socket());
  ASSERT_TRUE(client.send(testing::initialize_request("1", "2024-11-05") + "\n"));
  identity::ServerInformation chosen = info;
  chosen.protocol_version = "2024-11-05";
  EXPECT_EQ(client.line(),
            R"({"jsonrpc":"2.0","id":1,"result":)" + models::json_form::write_compact(chosen) + "}");
  EXPECT_TRUE(state().stop_mcp_server());
}

}  // namespace
}  // namespace corvane::mcp
