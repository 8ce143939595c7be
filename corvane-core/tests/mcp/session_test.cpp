// Sessions over real Unix sockets: the bytes a client sees for each kind of line, the frame limit,
// the admission limit, the initialization deadline, concurrent calls and the stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_version.h"
#include "mcp/identity.h"
#include "mcp/mcp_test_support.h"
#include "mcp/server.h"
#include "models/mcp_types.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::mcp {
namespace {

namespace fs = std::filesystem;

using testing::handshake;
using testing::initialize_request;
using testing::kInitialized;
using testing::RawClient;

class McpSessionTest : public ::testing::Test {
 protected:
  // `tools` in place of the fake host, for a factory that fails.
  void start(McpLimits limits = {}, ToolHostFactory tools = {}) {
    host = std::make_shared<testing::FakeToolHost>(runtime.executor());
    McpServerOptions options;
    options.tools = tools ? std::move(tools) : [h = host] { return h; };
    options.limits = limits;
    options.client_record = [](const ClientInfo& client) {
      state::McpClientConnection record = client_record_of(client);
      record.last_connected_at = "2026-12-16T10:00:00+00:00";
      return record;
    };
    options.announce = [this](const state::McpClientConnection&) { ++announced; };
    options.resolve = [](const std::string& path) {
      return std::optional<state::McpStdioEndpoint>({"/opt/corvane/corvane-mcp", {"--socket", path}});
    };
    server = std::make_unique<McpServer>(runtime.executor(), std::move(options));
    ASSERT_TRUE(server->start(dir.path()));
  }
  fs::path socket_path() const { return dir.path() / "mcp" / "default.sock"; }
  // Polls the sessions' gauges until `done` holds; false after 10 s.
  bool load_until(const std::function<bool(const SessionLoad&)>& done) const {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (done(server->session_load())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log.lines()) std::fprintf(stderr, "log: %s\n", line.text.c_str());
  }

  ::corvane::testing::LogCapture log;
  ::corvane::testing::Runtime runtime;
  testing::TempDir dir;
  std::shared_ptr<testing::FakeToolHost> host;
  std::atomic<int> announced{0};
  std::unique_ptr<McpServer> server;  // last, so it stops first
};

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":99,"method":"ping"})";
constexpr std::string_view kPong = R"({"jsonrpc":"2.0","id":99,"result":{}})";

struct LineCase {
  std::string name;
  bool initialized;                  // whether the opening exchange is done first
  std::vector<std::string> sent;     // raw bytes, line ends included
  std::vector<std::string> answers;  // exactly these lines come back
  bool ends;                         // then the server closes; else a ping is still answered
};

TEST_F(McpSessionTest, EachKindOfLineIsAnsweredOrEndsTheSessionExactly) {
  start();
  const std::vector<LineCase> cases = {
      {"ping before initialize", false, {std::string(kPing) + "\n"}, {}, true},
      {"tools/list before initialize",
       false,
       {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"},
       {},
       true},
      {"ping between the answer and initialized",
       false,
       {initialize_request("1", "2025-06-18") + "\n", std::string(kPing) + "\n"},
       {"<initialize answer>"},
       true},
      {"empty line", true, {"\n"}, {}, true},
      {"carriage return alone", true, {"\r\n"}, {}, true},
      {"bad JSON",
       true,
       {R"({"jsonrpc":"2.0","id":3,"method":)"
        "\n"},
       {},
       true},
      {"repeated key",
       true,
       {R"({"jsonrpc":"2.0","id":3,"id":4,"method":"ping"})"
        "\n"},
       {},
       true},
      {"a known request without id",
       true,
       {R"({"jsonrpc":"2.0","method":"ping"})"
        "\n"},
       {},
       true},
      {"CRLF", true, {std::string(kPing) + "\r\n"}, {std::string(kPong)}, false},
      {"unknown notification",
       true,
       {R"({"jsonrpc":"2.0","method":"foo/changed","params":{}})"
        "\n"},
       {},
       false},
      {"unknown method",
       true,
       {R"({"jsonrpc":"2.0","id":"a","method":"foo/bar"})"
        "\n"},
       {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"foo/bar"}})"},
       false},
      {"unserved method",
       true,
       {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"x"}})"
        "\n"},
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"resources/read"}})"},
       false},
      {"empty listings",
       true,
       {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})"
        "\n",
        R"({"jsonrpc":"2.0","id":7,"method":"completion/complete","params":{}})"
        "\n"},
       {R"({"jsonrpc":"2.0","id":6,"result":{"resources":[]}})",
        R"({"jsonrpc":"2.0","id":7,"result":{"completion":{"values":[]}}})"},
       false},
      {"tools/list from the host",
       true,
       {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":"x"}})"
        "\n"},
       {R"({"jsonrpc":"2.0","id":8,"result":{"tools":[{"name":"fast"},{"name":"slow"}],"revision":"2025-06-18"}})"},
       false},
      {"lines split across writes",
       true,
       {R"({"jsonrpc":"2.0",)", R"("id":99,"method":"pi)", "ng\"}\n"},
       {std::string(kPong)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(socket_path());
    ASSERT_TRUE(client.connected());
    if (c.initialized) {
      ASSERT_TRUE(handshake(client));
    }
    for (const auto& bytes : c.sent) ASSERT_TRUE(client.send(bytes));
    for (const auto& expected : c.answers) {
      auto got = client.line();
      ASSERT_TRUE(got);
      if (expected == "<initialize answer>") {
        EXPECT_TRUE(got->starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18")"));
      } else {
        EXPECT_EQ(*got, expected);
      }
    }
    if (c.ends) {
      EXPECT_TRUE(client.closed_unwritten());
    } else {
      ASSERT_TRUE(client.send(std::string(kPing) + "\n"));
      EXPECT_EQ(client.line(), std::string(kPong));
    }
  }
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "MCP stdio session ended during initialization: expect initialized request, but "
                           "received: request ping (id 99)"));
  EXPECT_FALSE(log.find(spdlog::level::debug, "expect initialized notification, but received: ").empty());
  EXPECT_FALSE(log.find(spdlog::level::err, "Error reading from stream: ").empty());
}

TEST_F(McpSessionTest, InitializeAnswersWithTheIdentityAndTheChosenRevision) {
  start();
  RawClient client(socket_path());
  ASSERT_TRUE(client.send(initialize_request("1", "2024-11-05") + "\n"));
  auto answer = client.line();
  ASSERT_TRUE(answer);
  const auto parsed = nlohmann::ordered_json::parse(*answer);
  const auto& result = parsed["result"];
  std::vector<std::string> members;
  for (const auto& [key, value] : result.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
  EXPECT_EQ(result["protocolVersion"], "2024-11-05");
  EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{}})");
  members.clear();
  for (const auto& [key, value] : result["serverInfo"].items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"name", "title", "version", "description", "icons", "websiteUrl"}));
  EXPECT_EQ(result["serverInfo"]["version"], CORVANE_VERSION);
  EXPECT_EQ(result["serverInfo"]["icons"].size(), 1u);
  EXPECT_TRUE(
      result["serverInfo"]["icons"][0]["src"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(result["instructions"], identity::instructions());

  // Served: a second initialize always names our revision and keeps the first client information.
  ASSERT_TRUE(client.send(std::string(kInitialized) + "\n"));
  ASSERT_TRUE(client.send(initialize_request("2", "2024-10-07", "cursor") + "\n"));
  answer = client.line();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18",)"));
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
                          "\n"));
  EXPECT_EQ(
      client.line(),
      R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"fast"},{"name":"slow"}],"revision":"2024-11-05"}})");
  // Each notifications/initialized records the client again.
  ASSERT_TRUE(client.send(std::string(kInitialized) + "\n" + std::string(kPing) + "\n"));
  EXPECT_EQ(client.line(), std::string(kPong));
  EXPECT_EQ(announced.load(), 2);
  const auto info = server->endpoint_info();
  ASSERT_EQ(info.connections.size(), 1u);
  EXPECT_EQ(info.connections[0].client, McpClientTarget::ClaudeCode);

  // A revision we do not speak is never echoed back: the client is told ours.
  for (const std::string asked : {"1999-01-01", "1.0", "2025-11-25"}) {
    RawClient other(socket_path());
    ASSERT_TRUE(other.send(initialize_request("1", asked) + "\n"));
    answer = other.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(nlohmann::json::parse(*answer)["result"]["protocolVersion"], "2025-06-18") << asked;
  }
}

TEST_F(McpSessionTest, ASessionWhoseToolsCannotBeBuiltIsClosedUnserved) {
  start({}, [] { return std::expected<std::shared_ptr<ToolHost>, std::string>(std::unexpect, "no schema"); });
  RawClient client(socket_path());
  ASSERT_TRUE(client.connected());
  // The server may close the connection before the request is on its way: then the send fails.
  (void)client.send(initialize_request("1", "2025-06-18") + "\n");
  EXPECT_TRUE(client.closed_unwritten());
  EXPECT_TRUE(log.contains(spdlog::level::err, "MCP stdio session task failed: no schema"));
  EXPECT_EQ(announced.load(), 0);
}

TEST_F(McpSessionTest, FrameLimitIsExactHoweverTheLineArrives) {
  start();
  constexpr std::size_t kLimit = 10'485'760;
  // A ping whose padding makes it exactly `size` bytes long.
  const auto padded_ping = [](std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"p":")";
    const std::string tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  {
    RawClient client(socket_path());
    ASSERT_TRUE(handshake(client));
    // Many short lines: the count restarts at every line feed.
    std::string many;
    for (int i = 0; i < 2000; ++i) many += std::string(kPing) + "\n";
    ASSERT_TRUE(client.send(many));
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(client.line(), std::string(kPong));
  }
  const std::string at = padded_ping(kLimit);
  const std::string past = padded_ping(kLimit + 1);
  const std::string ping = std::string(kPing) + "\n";
  const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  struct Case {
    std::string name;
    std::vector<std::string> sends;
    std::vector<std::string> answers;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"the limit, its line feed with it", {at + "\n"}, {answer}, false},
      {"the limit, its line feed after it", {at, "\n"}, {answer}, false},
      {"one past, its line feed with it", {past + "\n"}, {}, true},
      {"one past, its line feed after it", {past, "\n"}, {}, true},
      {"one past, unterminated", {past}, {}, true},
      {"one past after a short line", {ping + past + "\n"}, {std::string(kPong)}, true},
      {"one past with a short line behind it", {past + "\n" + ping}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(socket_path());
    ASSERT_TRUE(handshake(client));
    // A refused line may end the session before the rest is sent.
    for (const auto& bytes : c.sends) client.send(bytes);
    for (const auto& expected : c.answers) EXPECT_EQ(client.line(), expected);
    if (c.ends) {
      EXPECT_TRUE(client.closed_unwritten());
      continue;
    }
    ASSERT_TRUE(client.send(ping));
    EXPECT_EQ(client.line(), std::string(kPong));
  }
  EXPECT_TRUE(log.wait_for(spdlog::level::err,
                           "Error reading from stream: an MCP frame exceeded the 10485760 byte limit without "
                           "terminating",
                           5));
  EXPECT_TRUE(log.wait_for(spdlog::level::debug, "MCP stdio client disconnected"));
}

TEST_F(McpSessionTest, TwoCallsInFlightAreAnsweredByIdAsTheyFinish) {
  start();
  RawClient client(socket_path());
  ASSERT_TRUE(handshake(client));
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"
                          "\n"));
  ASSERT_TRUE(client.send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fast","arguments":{ "b":1, "a":[2] }}})"
      "\n"));
  EXPECT_EQ(
      client.line(),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"fast"}],"isError":false}})");
  host->release_slow();
  EXPECT_EQ(
      client.line(),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"slow"}],"isError":false}})");
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, std::nullopt);
  EXPECT_EQ(calls[1].arguments, R"({ "b":1, "a":[2] })");  // as the client wrote it
}

std::string call_line(int id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + "\"}}\n";
}

// At the call cap the session keeps reading: a ping is answered at once while four calls run and
// a fifth waits, which starts as soon as one ends; a waiting call that is cancelled never runs.
TEST_F(McpSessionTest, APingIsAnsweredWhileCallsRunAtTheCap) {
  start();
  RawClient client(socket_path());
  ASSERT_TRUE(handshake(client));
  for (int id = 1; id <= 6; ++id) ASSERT_TRUE(client.send(call_line(id, "slow")));
  ASSERT_TRUE(load_until([](const SessionLoad& now) { return now.calls == 4; }));
  ASSERT_TRUE(client.send(std::string(kPing) + "\n"));
  EXPECT_EQ(client.line(), std::string(kPong));
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6}})"
                          "\n"));
  ASSERT_TRUE(client.send(std::string(kPing) + "\n"));
  EXPECT_EQ(client.line(), std::string(kPong));
  std::set<int> answered;
  for (int i = 0; i < 5; ++i) {
    host->release_slow();
    const auto line = client.line();
    ASSERT_TRUE(line);
    answered.insert(nlohmann::json::parse(*line)["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(host->calls().size(), 5u);
  EXPECT_TRUE(load_until([](const SessionLoad& now) { return now.calls == 0; }));
}

constexpr std::string_view kCancelFirst =
    R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";

// Cancelling one of four slow calls frees its place at once for the call waiting behind them; the
// cancelled call runs on to its end, unanswered.
TEST_F(McpSessionTest, ACancelledCallGivesBackItsPlaceAtOnce) {
  start();
  RawClient client(socket_path());
  ASSERT_TRUE(handshake(client));
  for (int id = 1; id <= 4; ++id) ASSERT_TRUE(client.send(call_line(id, "slow")));
  ASSERT_TRUE(load_until([](const SessionLoad& now) { return now.calls == 4; }));
  ASSERT_TRUE(client.send(call_line(5, "fast")));
  ASSERT_TRUE(client.send(std::string(kCancelFirst) + "\n"));
  EXPECT_EQ(
      client.line(),
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"fast"}],"isError":false}})");

  std::set<int> answered;
  for (int i = 0; i < 4; ++i) host->release_slow();
  for (int i = 0; i < 3; ++i) {
    const auto line = client.line();
    ASSERT_TRUE(line);
    answered.insert(nlohmann::json::parse(*line)["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{2, 3, 4}));
  // Every body has ended: had the cancelled one been answered, its line would come before the pong.
  ASSERT_TRUE(load_until([&](const SessionLoad& now) { return host->finished() == 5 && now.calls == 0; }));
  ASSERT_TRUE(client.send(std::string(kPing) + "\n"));
  EXPECT_EQ(client.line(), std::string(kPong));
}

// A call that finds every place taken for longer than the wait is answered with an error naming the
// cap, and never runs; the calls ahead of it are answered as they end.
TEST_F(McpSessionTest, ACallThatWaitsTooLongForAPlaceIsToldTheCap) {
  McpLimits limits;
  limits.call_slot_wait = std::chrono::milliseconds(50);
  start(limits);
  RawClient client(socket_path());
  ASSERT_TRUE(handshake(client));
  for (int id = 1; id <= 4; ++id) ASSERT_TRUE(client.send(call_line(id, "slow")));
  ASSERT_TRUE(client.send(call_line(5, "fast")));
  EXPECT_EQ(
      client.line(),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Server busy: this session runs at )"
      R"(most 4 tool calls at once, and none of them ended within 0.05 s. Send the call again once one )"
      R"(has ended, or cancel one with notifications/cancelled"}})");
  for (int i = 0; i < 4; ++i) host->release_slow();
  std::set<int> answered;
  for (int i = 0; i < 4; ++i) {
    const auto line = client.line();
    ASSERT_TRUE(line);
    answered.insert(nlohmann::json::parse(*line)["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(host->calls().size(), 4u);
}

// A client that cancels every call it makes leaves at most the cap of them running unobserved;
// past that, a cancelled call keeps its place until it ends.
TEST_F(McpSessionTest, CancelledCallsStillRunningAreBounded) {
  start();
  RawClient client(socket_path());
  ASSERT_TRUE(handshake(client));
  for (int id = 1; id <= 12; ++id) {
    ASSERT_TRUE(client.send(call_line(id, "slow")));
    ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                            std::to_string(id) + "}}\n"));
  }
  ASSERT_TRUE(client.send(std::string(kPing) + "\n"));
  EXPECT_EQ(client.line(), std::string(kPong));
  // Four gave back their places and four keep them; the last four, cancelled while waiting, never run.
  ASSERT_TRUE(load_until([&](const SessionLoad&) { return host->calls().size() == 8u; }));
  EXPECT_EQ(server->session_load().calls, 4u);
  for (int i = 0; i < 12; ++i) host->release_slow();
  ASSERT_TRUE(load_until([&](const SessionLoad& now) { return now.calls == 0 && host->finished() == 8; }));
  ASSERT_TRUE(client.send(std::string(kPing) + "\n"));
  EXPECT_EQ(client.line(), std::string(kPong));
}

TEST_F(McpSessionTest, AClientThatReadsNoAnswerHoldsABoundedShareWhileOthersAreServed) {
  McpLimits limits;
  limits.max_call_count = 4;
  limits.max_unsent_bytes = 64 * 1024;
  limits.unsent_stall_timeout = std::chrono::milliseconds(2000);
  start(limits);
  RawClient unread(socket_path());
  ASSERT_TRUE(handshake(unread));
  std::string calls;
  for (int id = 0; id < 10'000; ++id) calls += call_line(id, "big");
  // The session stops reading once the answers pile up, so the client's sends stall part-way.
  const std::size_t sent = unread.send_until_blocked(calls, std::chrono::milliseconds(300));
  EXPECT_LT(sent, calls.size());
  {
    RawClient other(socket_path());
    ASSERT_TRUE(handshake(other));
    ASSERT_TRUE(other.send(std::string(kPing) + "\n"));
    EXPECT_EQ(other.line(), std::string(kPong));
    ASSERT_TRUE(other.send(call_line(1, "fast")));
    EXPECT_EQ(
        other.line(),
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"fast"}],"isError":false}})");
  }
  // The writer may go past its bound only by the answers of the calls already running.
  const std::size_t answer_bytes = testing::kBigAnswerBytes + 128;
  const SessionLoad held = server->session_load();
  EXPECT_LE(held.peak_session_calls, limits.max_call_count);
  EXPECT_LE(held.peak_session_unsent_bytes, limits.max_unsent_bytes + limits.max_call_count * answer_bytes);
  // Left unread past the stall limit, the session is closed and holds nothing more.
  EXPECT_TRUE(log.wait_for(spdlog::level::warn, "Closed an MCP stdio session whose client took none of its"));
  EXPECT_TRUE(load_until(
      [](const SessionLoad& now) { return now.sessions == 0 && now.calls == 0 && now.unsent_bytes == 0; }));
}

TEST_F(McpSessionTest, AClientThatReadsSlowlyButSteadilyGetsEveryAnswer) {
  McpLimits limits;
  limits.max_call_count = 4;
  limits.max_unsent_bytes = 64 * 1024;
  // A second without progress: a loaded or instrumented machine can pause this reader for a few
  // hundred milliseconds, which is not the stall the limit is for.
  limits.unsent_stall_timeout = std::chrono::milliseconds(1000);
  start(limits);
  RawClient client(socket_path());
  ASSERT_TRUE(handshake(client));
  constexpr int kCalls = 60;
  std::string calls;
  for (int id = 0; id < kCalls; ++id) calls += call_line(id, "big");
  ASSERT_TRUE(client.send(calls));
  // About 1 MB of answers taken at a few hundred KB a second (2.4 s): over the bound for longer than
  // the stall limit, never without progress for that long.
  std::set<int> answered;
  for (int i = 0; i < kCalls; ++i) {
    const auto line = client.line();
    ASSERT_TRUE(line);
    const auto answer = nlohmann::json::parse(*line);
    EXPECT_EQ(answer["result"]["content"][0]["text"].get<std::string>().size(), testing::kBigAnswerBytes);
    answered.insert(answer["id"].get<int>());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
  ASSERT_TRUE(client.send(std::string(kPing) + "\n"));
  EXPECT_EQ(client.line(), std::string(kPong));
  EXPECT_TRUE(log.find(spdlog::level::warn, "Closed an MCP stdio session").empty());
}

TEST_F(McpSessionTest, CallsInFlightAreCancelledWhenTheirClientGoes) {
  start();
  {
    RawClient client(socket_path());
    ASSERT_TRUE(handshake(client));
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(client.send(call_line(id, "slow")));
    ASSERT_TRUE(load_until([](const SessionLoad& now) { return now.calls == 3; }));
  }
  // The slow tool's gate is never opened: only their cancellation ends the calls.
  EXPECT_TRUE(load_until([](const SessionLoad& now) { return now.sessions == 0 && now.calls == 0; }));
  RawClient next(socket_path());
  ASSERT_TRUE(handshake(next));
  ASSERT_TRUE(next.send(call_line(4, "fast")));
  EXPECT_EQ(
      next.line(),
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"fast"}],"isError":false}})");
}

TEST_F(McpSessionTest, CallsThatAskForATaskOrNameNoToolGetTheirErrors) {
  start();
  RawClient client(socket_path());
  ASSERT_TRUE(handshake(client));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fast","task":{"ttl":1}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Tool does not support task-based invocation"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope","task":{}}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Task processing not implemented"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","arguments":null}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"tool not found"}})"},
  };
  for (const auto& [request, answer] : cases) {
    ASSERT_TRUE(client.send(request + "\n"));
    EXPECT_EQ(client.line(), answer);
  }
  // Arguments that are not an object make the line unreadable.
  ASSERT_TRUE(
      client.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fast","arguments":[]}})"
                  "\n"));
  EXPECT_TRUE(client.closed_unwritten());
}

TEST_F(McpSessionTest, TheConnectionBeyondTheLimitIsClosedUnwritten) {
  start();
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<RawClient>(socket_path()));
    ASSERT_TRUE(handshake(*open.back())) << i;
  }
  ASSERT_TRUE(load_until([this](const SessionLoad&) { return announced == 64; }));
  RawClient refused(socket_path());
  EXPECT_TRUE(refused.closed_unwritten());
  EXPECT_TRUE(log.wait_for(spdlog::level::warn, "Refused an MCP stdio session: 64 are already open"));

  // One session ending frees its permit for the next connection.
  open.front().reset();
  ASSERT_TRUE(log.wait_for(spdlog::level::debug, "MCP stdio client disconnected"));
  // The permit goes back as the session's task ends, just after that line.
  bool admitted = false;
  for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
    RawClient next(socket_path());
    admitted = handshake(next);
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(admitted);
}

TEST_F(McpSessionTest, ConnectionsThatNeverInitializeCannotLockAClientOut) {
  start();
  RawClient served(socket_path());
  ASSERT_TRUE(handshake(served));
  ASSERT_TRUE(load_until([this](const SessionLoad&) { return announced == 1; }));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (std::size_t i = 0; i < 63; ++i) {
    silent.push_back(std::make_unique<RawClient>(socket_path()));
    ASSERT_TRUE(silent.back()->connected());
    // One at a time, so that they start in the order they came.
    ASSERT_TRUE(load_until([&](const SessionLoad& load) { return load.sessions == i + 2; }));
  }

  // Every permit is taken: the newcomer closes the silent connection that came first.
  RawClient newcomer(socket_path());
  ASSERT_TRUE(handshake(newcomer));
  ASSERT_TRUE(newcomer.send(std::string(kPing) + "\n"));
  EXPECT_EQ(newcomer.line(), std::string(kPong));
  EXPECT_TRUE(silent.front()->closed_unwritten());
  EXPECT_TRUE(log.wait_for(spdlog::level::warn,
                           "Closed the MCP stdio connection that waited longest to initialize: 64 are open"));
  // The initialized session is never the one closed.
  ASSERT_TRUE(served.send(std::string(kPing) + "\n"));
  EXPECT_EQ(served.line(), std::string(kPong));
}

TEST_F(McpSessionTest, TheInitializeRequestHasAShorterDeadlineThanTheExchange) {
  McpLimits limits;
  limits.initialize_request_timeout = std::chrono::milliseconds(300);
  limits.initialization_timeout = std::chrono::milliseconds(30'000);
  start(limits);
  // Asked in time, the exchange may take longer than the first deadline.
  RawClient slow(socket_path());
  ASSERT_TRUE(slow.send(initialize_request("1", "2025-06-18") + "\n"));
  ASSERT_TRUE(slow.line());
  RawClient silent(socket_path());
  EXPECT_TRUE(silent.closed_unwritten());
  EXPECT_TRUE(log.wait_for(spdlog::level::warn,
                           "Dropped an MCP stdio connection that never completed initialization"));
  // The silent one came later and is past its deadline: the slow one is past its first one too.
  ASSERT_TRUE(slow.send(std::string(kInitialized) + "\n" + std::string(kPing) + "\n"));
  EXPECT_EQ(slow.line(), std::string(kPong));
}

TEST_F(McpSessionTest, TheListenerAndItsConnectionsAreNotInheritedByPrograms) {
  start();
  RawClient client(socket_path());
  ASSERT_TRUE(handshake(client));
  ASSERT_TRUE(load_until([](const SessionLoad& load) { return load.sessions == 1; }));
  const std::vector<int> ours = ::corvane::testing::unix_sockets_in(socket_path().parent_path());
  EXPECT_EQ(ours.size(), 2u);  // the listener and the accepted connection
  EXPECT_EQ(::corvane::testing::inherited(ours), std::vector<int>{});
}

TEST_F(McpSessionTest, AConnectionThatNeverInitializesIsDroppedAtTheDeadline) {
  McpLimits limits;
  // Long enough for the served handshake under a sanitizer's slowness; the silent one waits it out.
  limits.initialization_timeout = std::chrono::milliseconds(1000);
  start(limits);
  RawClient served(socket_path());
  ASSERT_TRUE(handshake(served));
  // Dropped at its deadline, which began after the served session's: that one is past its own by then.
  RawClient silent(socket_path());
  EXPECT_TRUE(silent.closed_unwritten());
  EXPECT_TRUE(log.wait_for(spdlog::level::warn,
                           "Dropped an MCP stdio connection that never completed initialization"));
  ASSERT_TRUE(served.send(std::string(kPing) + "\n"));
  EXPECT_EQ(served.line(), std::string(kPong));
}

TEST_F(McpSessionTest, StopRemovesTheSocketAndEndsEverySession) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  RawClient a(socket_path());
  RawClient b(socket_path());
  ASSERT_TRUE(handshake(a));
  ASSERT_TRUE(handshake(b));
  ASSERT_TRUE(a.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"
                     "\n"));
  ASSERT_TRUE(server->stop());
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_TRUE(a.closed_unwritten());  // the call in flight gets no answer
  EXPECT_TRUE(b.closed_unwritten());
  EXPECT_TRUE(log.wait_for(spdlog::level::debug, "MCP stdio session ended: Cancelled", 2));
  EXPECT_TRUE(log.wait_for(spdlog::level::info, "MCP stdio transport stopped accepting connections"));
  RawClient late(socket_path());
  EXPECT_FALSE(late.connected());
  host->release_slow();
}

}  // namespace
}  // namespace corvane::mcp
