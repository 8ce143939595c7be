// The session protocol without I/O: reading lines as messages, the revision choice, the identity
// and the frame limit's count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/unicode.h"
#include "mcp/frame_limit.h"
#include "mcp/identity.h"
#include "mcp/protocol.h"

namespace corvane::mcp {
namespace {

TEST(McpProtocolTest, RevisionIsTheClientsWhenWeSpeakItElseOurs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"},
      {"2025-03-26", "2025-03-26"},
      {"2025-06-18", "2025-06-18"},
      // Newer, older, malformed or near-miss texts: never echoed, since we would not speak them.
      {"2025-11-25", "2025-06-18"},
      {"1999-01-01", "2025-06-18"},
      {"1.0", "2025-06-18"},
      {"", "2025-06-18"},
      {"2025-06-1", "2025-06-18"},
      {"2024-11-05 ", "2025-06-18"},
      {"\xff", "2025-06-18"},
  };
  for (const auto& [asked, chosen] : cases) EXPECT_EQ(choose_protocol_version(asked), chosen) << asked;
}

TEST(McpProtocolTest, LinesAreReadAsMessagesOrRefused) {
  struct Case {
    std::string line;
    Message::Kind kind;
    std::string id, method;
    std::optional<std::string> params;
  };
  using K = Message::Kind;
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", K::Request, "1", "ping", std::nullopt},
      {R"({"method":"x/y","params":{"a" : 1},"id":"q\"","jsonrpc":"2.0"})", K::Request, R"("q\"")", "x/y",
       R"({"a" : 1})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":null})", K::Request, "2", "ping", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", K::Notification, "",
       "notifications/progress", "{}"},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", K::Response, "5", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = read_message(c.line);
    ASSERT_TRUE(read) << read.error();
    const auto& m = std::get<Message>(*read);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.params, c.params);
  }
  const std::vector<std::string> refused = {
      "",
      "[]",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
      R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
      R"({"id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})",
      R"({"jsonrpc":"2.0","method":"ping","method":"ping","id":1})",
      R"({"jsonrpc":"2.0","method":"tools/list"})",  // a request method without id
      R"({"jsonrpc":"2.0","id":1})",
  };
  for (const auto& line : refused) EXPECT_FALSE(read_message(line)) << line;
  const auto skipped = read_message(R"({"jsonrpc":"2.0","method":"vendor/thing","params":{"x":1}})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(std::get<SkippedNotification>(*skipped).method, "vendor/thing");
  EXPECT_EQ(read_message(R"({"jsonrpc":"2.0","id":3,"id":4,"method":"ping"})").error(),
            "duplicate field `id` at line 1 column 28");
}

TEST(McpProtocolTest, InitializeAndCallParamsKeepWhatTheSessionNeeds) {
  const auto info = read_initialize_params(
      R"({"protocolVersion":"2024-11-05","capabilities":{"roots":{}},"clientInfo":{"name":"Cursor","version":"1.2"}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Cursor");
  EXPECT_EQ(info->version, "1.2");
  EXPECT_EQ(info->protocol_version, "2024-11-05");
  EXPECT_EQ(info->capabilities, R"({"roots":{}})");
  EXPECT_FALSE(read_initialize_params(std::nullopt));
  EXPECT_EQ(read_initialize_params(R"({"protocolVersion":"1","capabilities":{},"clientInfo":{"name":"a"}})")
                .error(),
            "missing field `version` at line 1 column 66");
  EXPECT_FALSE(read_initialize_params(R"({"protocolVersion":1,"capabilities":{},"clientInfo":{}})"));
  EXPECT_FALSE(read_initialize_params(R"({"capabilities":{},"clientInfo":{"name":"a","version":"b"}})"));

  auto call = read_call_params(R"({"name":"t","arguments":{"a":1,"a":2},"task":null})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->request.arguments, R"({"a":1,"a":2})");  // left for the input reader to refuse
  EXPECT_FALSE(call->task);
  EXPECT_TRUE(read_call_params(R"({"name":"t","task":{}})")->task);
  EXPECT_FALSE(read_call_params(R"({"arguments":{}})"));
  EXPECT_FALSE(read_call_params(R"({"name":"t","arguments":"x"})"));
  EXPECT_EQ(read_cancelled_request_id(R"({"requestId":"r1","reason":"x"})"), R"("r1")");
  EXPECT_FALSE(read_cancelled_request_id(R"({"reason":"x"})"));
}

TEST(McpProtocolTest, AnswerLinesAreCompact) {
  EXPECT_EQ(error_line("7", RpcError{-32601, "a \"b\""}),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"a \"b\""}})");
  EXPECT_EQ(answer_basic_request("logging/setLevel").error(), (RpcError{-32601, "logging/setLevel"}));
  EXPECT_EQ(answer_basic_request("tasks/list").error(), (RpcError{-32601, "tasks/list"}));
  EXPECT_EQ(*answer_basic_request("resources/templates/list"), R"({"resourceTemplates":[]})");
  EXPECT_EQ(*answer_basic_request("prompts/list"), R"({"prompts":[]})");
}

TEST(McpIdentityTest, TheIconIsA64PixelPngAndTheInstructionsOneLine) {
  const std::string& uri = identity::icon_data_uri();
  EXPECT_EQ(&uri, &identity::icon_data_uri());  // computed once
  ASSERT_TRUE(uri.starts_with("data:image/png;base64,"));
  const auto png = base::base64_decode(std::string_view(uri).substr(22));
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  const auto be32 = [&](std::size_t at) {
    return (*png)[at] << 24 | (*png)[at + 1] << 16 | (*png)[at + 2] << 8 | (*png)[at + 3];
  };
  EXPECT_EQ(std::string(png->begin() + 12, png->begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), 64);
  EXPECT_EQ(be32(20), 64);
  EXPECT_EQ((*png)[24], 8);  // bit depth
  EXPECT_EQ((*png)[25], 6);  // RGBA

  const std::string_view text = identity::instructions();
  std::size_t code_points = 0;
  for (const unsigned char c : text) code_points += (c & 0xC0) != 0x80;
  EXPECT_EQ(code_points, 3374u);
  EXPECT_EQ(text.find('\n'), std::string_view::npos);
  EXPECT_TRUE(text.starts_with("Corvane MCP server provides tools"));
  EXPECT_TRUE(text.ends_with("through corvane_scenarios_export / _importPreview / _import."));

  const auto server = nlohmann::json::parse(identity::implementation_json());
  EXPECT_EQ(server["name"], "corvanemcp");
  EXPECT_EQ(server["title"], "Corvane");
  EXPECT_EQ(server["description"],
            "Capture, mock, intercept, and replay HTTP/HTTPS traffic through the Corvane proxy debugger.");
  EXPECT_EQ(server["icons"][0]["mimeType"], "image/png");
  EXPECT_EQ(server["icons"][0]["sizes"], nlohmann::json::array({"64x64"}));
  EXPECT_TRUE(server["websiteUrl"].get<std::string>().starts_with("https://"));
}

TEST(McpFrameLimitTest, CountsBytesSinceTheLastLineFeedAcrossReads) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    bool refused_last;
    uint64_t pending;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", {"abcd", "efghij"}, false, 10},
      {"one past", {"abcdefghij", "k"}, true, 11},
      {"a line feed restarts the count", {"abcdefghij", "\nab"}, false, 2},
      {"line feeds are not counted", {"abcdefghij\n", "abcdefghij"}, false, 10},
      {"a long line finished inside one read", {"abcdefghijklmnop\nabc"}, true, 16},
      {"a long line between two line feeds", {"ab\nabcdefghijk\nab"}, true, 11},
      {"a carriage return is a byte of its line", {"abcdefghij\r\n"}, true, 11},
      {"an empty read changes nothing", {"abcdefghij", ""}, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLimited limit(10);
    std::expected<void, std::string> last;
    for (const auto& read : c.reads) last = limit.after_read(read);
    EXPECT_EQ(!last.has_value(), c.refused_last);
    EXPECT_EQ(limit.pending(), c.pending);
    if (!last) {
      EXPECT_EQ(last.error(), "an MCP frame exceeded the 10 byte limit without terminating");
    }
  }
}

// The same input cut into reads at every place, once and twice: a line one byte past the limit is
// refused and a line of exactly the limit accepted, wherever its line feed falls.
TEST(McpFrameLimitTest, TheLimitIsExactHoweverTheReadsFall) {
  struct Case {
    std::string input;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"abcdefghij\nxy", false},     {"ab\nabcdefghij\nabcdefghij", false}, {"abcdefghijk\nxy", true},
      {"ab\nabcdefghijk\nxy", true}, {"abcdefghij\nabcdefghijk", true},
  };
  for (const auto& c : cases) {
    const std::string_view input = c.input;
    for (std::size_t first = 0; first <= input.size(); ++first) {
      for (std::size_t second = first; second <= input.size(); ++second) {
        SCOPED_TRACE(c.input + " cut at " + std::to_string(first) + " and " + std::to_string(second));
        FrameLimited limit(10);
        bool refused = false;
        for (const auto read :
             {input.substr(0, first), input.substr(first, second - first), input.substr(second)})
          if (!refused && !limit.after_read(read)) refused = true;
        EXPECT_EQ(refused, c.refused);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::mcp
