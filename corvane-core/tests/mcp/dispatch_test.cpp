// The road of a tools/call: transport arguments, lookup, input decoding, shaping.

#include <gtest/gtest.h>

#include "mcp/tool_fixture.h"
#include "mcp/tools/response.h"
#include "mcp/tools/tool_host_adapter.h"
#include "state/hosts/ssl_hosts.h"
#include "support/tool_switches.h"

namespace corvane::mcp::tools {
namespace {

using testing::Json;
using testing::ToolFixture;

const JsonRpcError kBadShape = invalid_params("'responseShape' must be 'text', 'structured', or 'both'");
const JsonRpcError kBadInclude = invalid_params("'includeOutputSchema' must be true or false");

TEST(TransportArgumentsTest, ResponseShapeAndIncludeOutputSchema) {
  struct Case {
    const char* arguments;
    std::expected<McpResponseShape, JsonRpcError> shape;
    std::expected<bool, JsonRpcError> include;
  };
  const Case cases[] = {
      {R"({})", McpResponseShape::Text, false},
      {R"({"responseShape":null,"includeOutputSchema":null})", McpResponseShape::Text, false},
      {R"({"responseShape":" \tboth\u00a0"})", McpResponseShape::Both, false},
      {R"({"responseShape":"structured","includeOutputSchema":true})", McpResponseShape::Structured, true},
      {R"({"responseShape":"Both"})", std::unexpected(kBadShape), false},
      {R"({"responseShape":1})", std::unexpected(kBadShape), false},
      {R"({"responseShape":{"both":null}})", std::unexpected(kBadShape), false},
      {R"({"includeOutputSchema":"true"})", McpResponseShape::Text, std::unexpected(kBadInclude)},
      {R"({"includeOutputSchema":1})", McpResponseShape::Text, std::unexpected(kBadInclude)},
  };
  for (const auto& c : cases) {
    auto read = response::read_transport_arguments(std::string_view(c.arguments));
    ASSERT_TRUE(read) << c.arguments;
    EXPECT_EQ(response::take_response_shape(*read), c.shape) << c.arguments;
    EXPECT_EQ(response::take_include_output_schema(*read), c.include) << c.arguments;
    // Taken: a second take sees nothing.
    EXPECT_EQ(response::take_response_shape(*read), McpResponseShape::Text);
  }
  auto none = response::read_transport_arguments(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(response::take_response_shape(*none), McpResponseShape::Text);

  EXPECT_EQ(response::read_transport_arguments(
                std::string_view(R"({"responseShape":"text","responseShape":"both"})")),
            std::unexpected(deserialize_error("duplicate field `responseShape`")));
  EXPECT_EQ(response::read_transport_arguments(std::string_view(R"(["text"])")),
            std::unexpected(deserialize_error("invalid type: sequence, expected a map")));
}

TEST(ApplyShapeTest, KeepsWhatTheShapeAsksFor) {
  const CallToolResult answer{{TextContent{"{}"}}, Json::object(), false};
  CallToolResult text = answer;
  apply(McpResponseShape::Text, text);
  EXPECT_EQ(text.content.size(), 1u);
  EXPECT_FALSE(text.structured_content);
  CallToolResult structured = answer;
  apply(McpResponseShape::Structured, structured);
  EXPECT_TRUE(structured.content.empty());
  EXPECT_TRUE(structured.structured_content);
  CallToolResult both = answer;
  apply(McpResponseShape::Both, both);
  EXPECT_EQ(both.content.size(), 1u);
  EXPECT_TRUE(both.structured_content);
  // Nothing to drop in favour of the other: kept.
  CallToolResult only_structured{{}, Json::object(), false};
  apply(McpResponseShape::Text, only_structured);
  EXPECT_TRUE(only_structured.structured_content);
  CallToolResult only_text{{TextContent{"x"}}, std::nullopt, false};
  apply(McpResponseShape::Structured, only_text);
  EXPECT_EQ(only_text.content.size(), 1u);
}

using DispatchTest = ToolFixture;

TEST_F(DispatchTest, ShapesAndTheOutputSchemaBlock) {
  corvane::state::ToolSwitchesForTests::set(state(), corvane::models::RuleKind::MapLocal, true);
  const Json record = {{"allowHosts", Json::array()}, {"containmentActive", false},
                       {"mapLocalEnabled", true},     {"mode", "allow"},
                       {"source", "default"},         {"success", true}};
  const std::string text = record.dump();
  const std::string block =
      Json{{"outputSchema", *handler->get_tool("corvane_passthrough_getMode")->output_schema},
           {"tool", "corvane_passthrough_getMode"}}
          .dump();
  struct Case {
    const char* arguments;
    std::vector<std::string> content;
    bool structured;
  };
  const Case cases[] = {
      {nullptr, {text}, false},
      {R"({"responseShape":"text"})", {text}, false},
      {R"({"responseShape":"structured"})", {}, true},
      {R"({"responseShape":"both"})", {text}, true},
      {R"({"includeOutputSchema":true})", {text, block}, false},
      {R"({"responseShape":"structured","includeOutputSchema":true})", {block}, true},
      {R"({"responseShape":"both","includeOutputSchema":true})", {text, block}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments ? c.arguments : "no arguments");
    const auto outcome = call("corvane_passthrough_getMode",
                              c.arguments ? std::optional<std::string>(c.arguments) : std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().message;
    std::vector<std::string> content;
    for (const auto& b : outcome->content) content.push_back(b.text);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(outcome->structured_content.has_value(), c.structured);
    if (outcome->structured_content) {
      EXPECT_EQ(*outcome->structured_content, record);
    }
    EXPECT_FALSE(outcome->is_error);
  }
  // The answer as the protocol writes it.
  const auto both = call("corvane_passthrough_getMode", R"({"responseShape":"both"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->to_json().dump(), R"({"content":[{"text":)" + Json(text).dump() +
                                        R"(,"type":"text"}],"isError":false,"structuredContent":)" + text +
                                        "}");
}

TEST_F(DispatchTest, ErrorsInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    const char* arguments;
    JsonRpcError error;
  };
  const Case cases[] = {
      {"corvane_nope_nope", R"({"responseShape":"x"})", kBadShape},
      {"corvane_nope_nope", R"({"includeOutputSchema":"yes"})", kBadInclude},
      {"corvane_nope_nope", R"({"includeOutputSchema":true})", invalid_params("tool not found")},
      {"corvane_Ssl_addHost", R"({})", invalid_params("tool not found")},
      {"corvane_ssl_addHost", R"({})", deserialize_error("missing field `host`")},
      {"corvane_ssl_addHost", R"({"host":1})",
       deserialize_error("invalid type: integer `1`, expected a string")},
      {"corvane_ssl_addHost", R"({"host":"a.test","host":"b.test"})",
       deserialize_error("duplicate field `host`")},
      {"corvane_ssl_addHost", R"({"host":"a.test","enabled":"yes"})",
       deserialize_error("invalid type: string \"yes\", expected a boolean")},
      {"corvane_passthrough_setMode", R"({"mode":"allow","allowHosts":"a.test"})",
       deserialize_error("invalid type: string \"a.test\", expected a sequence")},
  };
  for (const auto& c : cases) {
    const auto outcome = call(c.name, std::string(c.arguments));
    ASSERT_FALSE(outcome) << c.name << " " << c.arguments;
    EXPECT_EQ(outcome.error(), c.error) << c.name << " " << c.arguments;
  }
  EXPECT_TRUE(state().ssl_hosts().all().empty());
}

TEST_F(DispatchTest, TheToolNeverSeesTheTransportArgumentsAndIgnoresUnknownKeys) {
  const auto outcome =
      call("corvane_ssl_addHost",
           R"({"responseShape":"structured","host":"a.test","includeOutputSchema":false,"x":[1]})");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->structured_content->at("success"), true);
  EXPECT_TRUE(outcome->content.empty());
}

TEST_F(DispatchTest, TheSessionsHostAnswersInJsonText) {
  CorvaneToolHost host(handler);
  const SessionInfo session{};
  EXPECT_EQ(Json::parse(host.list_tools_result(ListToolsContext{session})), handler->list_tools());
  EXPECT_TRUE(host.has_tool("corvane_ssl_listHosts"));
  EXPECT_FALSE(host.has_tool("corvane_ssl_listhosts"));

  const auto listed = runtime.run(host.call_tool({"corvane_ssl_listHosts", R"({"responseShape":"both"})"},
                                                 CallContext{nullptr, "7", {}}));
  EXPECT_EQ(listed, R"({"content":[{"text":"{\"hosts\":[]}","type":"text"}],"isError":false,)"
                    R"("structuredContent":{"hosts":[]}})");
  const auto missing =
      runtime.run(host.call_tool({"corvane_nope_nope", std::nullopt}, CallContext{nullptr, "8", {}}));
  EXPECT_EQ(missing, std::unexpected(RpcError{kInvalidParams, "tool not found"}));
}

}  // namespace
}  // namespace corvane::mcp::tools
