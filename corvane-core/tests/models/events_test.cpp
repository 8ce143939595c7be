// Events sent to the front end as JSON: response and breakpoint events, script log batches, tunnel
// and frame events, and a proxy status that always writes every key.
#include "models/events.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

namespace corvane::models {
namespace {

using json_form::write_compact;

constexpr base::Timestamp kEventTime = testing::at(1740824130, 0);  // 2025-03-01T10:15:30Z

TEST(ResponseEvent, ResponseKeysThenMetadata) {
  ResponseEvent e;
  e.response =
      HttpResponse{"7", 404, {{"Content-Length", "0"}}, std::nullopt, kEventTime, {ToolName::BlockList}};
  EXPECT_EQ(write_compact(e), R"({"requestId":"7","status":404,"headers":[["Content-Length","0"]],)"
                              R"("timestamp":"2025-03-01T10:15:30Z","responseTools":["block-list"]})");
  e.body_size = 0;
  e.remote_address = "[2001:db8::1]:443";
  e.http_version = "HTTP/1.1";
  e.answering_rule = AnsweringRule{"r1", std::nullopt};
  EXPECT_EQ(write_compact(e),
            R"({"requestId":"7","status":404,"headers":[["Content-Length","0"]],)"
            R"("timestamp":"2025-03-01T10:15:30Z","responseTools":["block-list"],"bodySize":0,)"
            R"("remoteAddress":"[2001:db8::1]:443","httpVersion":"HTTP/1.1",)"
            R"("answeringRule":{"id":"r1"}})");
}

TEST(BreakpointHit, StatusCodeOnlyAtTheResponsePhase) {
  BreakpointHit hit{"h1",         "7",         "b1",         BreakpointPhase::Request,
                    "POST",       "http://h/", {{"A", "1"}}, Bytes{1},
                    std::nullopt, kEventTime};
  EXPECT_EQ(write_compact(hit),
            R"({"id":"h1","requestId":"7","ruleId":"b1","phase":"request","method":"POST",)"
            R"("url":"http://h/","headers":[["A","1"]],"body":[1],)"
            R"("timestamp":"2025-03-01T10:15:30Z"})");
  hit.phase = BreakpointPhase::Response;
  hit.headers = {{"Server", "x"}};
  hit.body.reset();
  hit.status_code = 502;
  EXPECT_EQ(write_compact(hit),
            R"({"id":"h1","requestId":"7","ruleId":"b1","phase":"response","method":"POST",)"
            R"("url":"http://h/","headers":[["Server","x"]],"statusCode":502,)"
            R"("timestamp":"2025-03-01T10:15:30Z"})");
}

TEST(ScriptLogBatch, EntriesKeepTheirOrderAndOptionalLine) {
  ScriptLogBatch batch{"b",
                       "s1",
                       "Rewrite",
                       std::nullopt,
                       ScriptPhase::Response,
                       "http://h/",
                       kEventTime,
                       {{ScriptLogLevel::Print, "hi", std::nullopt}, {ScriptLogLevel::Warn, "w\"x", 12}}};
  EXPECT_EQ(write_compact(batch),
            R"({"id":"b","ruleId":"s1","ruleName":"Rewrite","phase":"response",)"
            R"("url":"http://h/","timestamp":"2025-03-01T10:15:30Z","entries":[)"
            R"({"level":"print","message":"hi"},{"level":"warn","message":"w\"x","line":12}]})");
  batch.request_id = "7";
  EXPECT_NE(write_compact(batch).find(R"("ruleName":"Rewrite","requestId":"7","phase")"), std::string::npos);
}

TEST(TunnelAndFrameEvents, RequestIdLeadsTheEmbeddedRecord) {
  EXPECT_EQ(
      write_compact(TunnelClosedPayload{"7", {100, 2000, kEventTime}}),
      R"({"requestId":"7","bytesUpstream":100,"bytesDownstream":2000,"closedAt":"2025-03-01T10:15:30Z"})");
  WebSocketFrameEvent e;
  e.request_id = "7";
  e.frame.seq = 1;
  e.frame.opcode = WebSocketOpcode::Binary;
  e.frame.payload_size = 1 << 20;
  e.frame.truncated = true;
  e.frame.timestamp = kEventTime;
  EXPECT_EQ(write_compact(e), R"({"requestId":"7","seq":1,"direction":"client-to-server","opcode":"binary",)"
                              R"("fin":true,"payloadSize":1048576,"truncated":true,)"
                              R"("timestamp":"2025-03-01T10:15:30Z"})");
}

TEST(ProxyStatus, AllKeysAlwaysWritten) {
  EXPECT_EQ(write_compact(ProxyStatus{false, 8080, false}),
            R"({"isRunning":false,"port":8080,"allowLan":false})");
  EXPECT_EQ(json_form::write_pretty(ProxyStatus{true, 9090, true}),
            "{\n  \"isRunning\": true,\n  \"port\": 9090,\n  \"allowLan\": true\n}");
}

}  // namespace
}  // namespace corvane::models
