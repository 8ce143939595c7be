// Captured exchanges as JSON: optional keys, header order, timings, WebSocket frames, lossy text and
// padded base64 bodies, exact enum spellings, and bytes kept whole.
#include "models/exchange.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

#include "base/base64.h"
#include "models/json_schema.h"

namespace corvane::models {
namespace {

using json_form::from_value_tree;
using json_form::write_compact;
using nlohmann::json;

constexpr base::Timestamp kExchangeTime = testing::at(1740824130, 250'000'000);  // 2025-03-01T10:15:30.250Z

HttpRequest get_request() {
  HttpRequest r;
  r.id = "7";
  r.method = "GET";
  r.url = "https://api.test/a?b=1";
  r.headers = {{"Host", "api.test"}};
  r.timestamp = kExchangeTime;
  return r;
}

TEST(HttpRequest, BodyAndOptionalKeys) {
  HttpRequest r = get_request();
  const std::string head =
      R"({"id":"7","method":"GET","url":"https://api.test/a?b=1","headers":[["Host","api.test"]],)";
  const std::string tail = R"("timestamp":"2025-03-01T10:15:30.250Z","status":"pending"})";
  EXPECT_EQ(write_compact(r), head + tail);
  r.body = Bytes{};
  EXPECT_EQ(write_compact(r), head + R"("body":[],)" + tail);
  r.body = Bytes{0x00, 0x7F, 0xFF};
  EXPECT_EQ(write_compact(r), head + R"("body":[0,127,255],)" + tail);

  r.body.reset();
  r.status = RequestStatus::Blocked;
  r.client = "Safari";
  r.simulator = SimulatorDevice{"U", "iPhone", std::nullopt, SimulatorFamily::Phone};
  r.scenario_id = "s1";
  r.scenario_name = "";
  EXPECT_EQ(write_compact(r),
            head + R"("timestamp":"2025-03-01T10:15:30.250Z","status":"blocked","client":"Safari",)"
                   R"("simulator":{"id":"U","name":"iPhone","family":"phone"},)"
                   R"("scenarioId":"s1","scenarioName":""})");
}

TEST(HttpResponse, RepeatedHeadersKeepTheirOrder) {
  HttpResponse r;
  r.request_id = "7";
  r.status = 200;
  r.headers = {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"Set-Cookie", "b=2"}};
  r.timestamp = testing::at(1740824130, 0);
  EXPECT_EQ(write_compact(r),
            R"({"requestId":"7","status":200,"headers":[["Set-Cookie","a=1"],["Content-Type","text/plain"],)"
            R"(["Set-Cookie","b=2"]],"timestamp":"2025-03-01T10:15:30Z","responseTools":[]})");
  r.response_tools = {ToolName::Passthrough, ToolName::MapLocal, ToolName::UpgradedTunnel};
  EXPECT_EQ(json_form::to_value_tree(r)["responseTools"],
            json::parse(R"(["passthrough","map-local","upgraded-tunnel"])"));
}

TEST(RequestDetails, ResponseIsNullAndAbsentPartsAreLeftOut) {
  RequestDetails d;
  d.request = get_request();
  d.response_body_size = 12;
  d.internal = true;
  const std::string request = write_compact(d.request);
  EXPECT_EQ(write_compact(d),
            R"({"request":)" + request + R"(,"response":null,"requestTools":[],"responseTools":[]})");

  d.meta.request_tools = {ToolName::Breakpoint};
  d.meta.answering_rule = AnsweringRule{"r1", std::nullopt};
  d.meta.timing = TimingInfo{};
  d.meta.remote_address = "192.0.2.1:443";
  d.meta.http_version = "HTTP/2";
  d.meta.tunnel_stats = TunnelStats{10, 20, testing::at(1740824130)};
  d.meta.failure = RequestFailure::CertificateRejected;
  d.session_id = "sess";
  EXPECT_EQ(write_compact(d),
            R"({"request":)" + request +
                R"(,"response":null,"requestTools":["breakpoint"],"responseTools":[],)"
                R"("answeringRule":{"id":"r1"},"timing":{},"remoteAddress":"192.0.2.1:443",)"
                R"("httpVersion":"HTTP/2","tunnelStats":{"bytesUpstream":10,"bytesDownstream":20,)"
                R"("closedAt":"2025-03-01T10:15:30Z"},"failure":"certificateRejected",)"
                R"("sessionId":"sess"})");
}

TEST(TimingInfo, WritesOnlyPresentDurationsAndReadsNullAsAbsent) {
  TimingInfo t;
  EXPECT_EQ(write_compact(t), "{}");
  t.ttfb_ms = 12.5;
  EXPECT_EQ(write_compact(t), R"({"ttfbMs":12.5})");
  t.dns_resolution_ms = 3.0;
  t.script_ms = 0.1 + 0.2;
  t.breakpoint_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_compact(t),
            R"({"dnsResolutionMs":3.0,"ttfbMs":12.5,"breakpointMs":null,"scriptMs":0.30000000000000004})");

  TimingInfo only_ttfb;
  only_ttfb.ttfb_ms = 7;
  const struct {
    std::string_view in;
    std::expected<TimingInfo, std::string> out;
  } cases[] = {
      {R"({})", TimingInfo{}},
      {R"({"ttfbMs":null,"extra":1})", TimingInfo{}},
      {R"({"ttfbMs":7})", only_ttfb},
      {R"([null,null,null,7,null,null,null,null,null,null])", only_ttfb},
      {R"([null,null,null,7])",
       std::unexpected("invalid length 4, expected struct TimingInfo with 10 elements")},
      {R"({"ttfbMs":"7"})", std::unexpected("invalid type: string \"7\", expected f64")},
      {R"("fast")", std::unexpected("invalid type: string \"fast\", expected struct TimingInfo")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_tree<TimingInfo>(json::parse(c.in)), c.out) << c.in;
}

TEST(WebSocketFrame, CompressedOnlyWhenTrue) {
  WebSocketFrame f;
  f.seq = 3;
  f.direction = WebSocketDirection::ServerToClient;
  f.opcode = WebSocketOpcode::Other;
  f.payload_size = 5;
  f.payload = Bytes{104, 105};
  f.truncated = true;
  f.timestamp = testing::at(1740824130, 0);
  const std::string head =
      R"({"seq":3,"direction":"server-to-client","opcode":"other","fin":true,"payloadSize":5,)"
      R"("payload":[104,105],"truncated":true,)";
  EXPECT_EQ(write_compact(f), head + R"("timestamp":"2025-03-01T10:15:30Z"})");
  f.compressed = true;
  EXPECT_EQ(write_compact(f), head + R"("compressed":true,"timestamp":"2025-03-01T10:15:30Z"})");
}

TEST(BodyForms, TextIsLossyAndBase64IsPadded) {
  const auto text = [](std::initializer_list<uint8_t> b) {
    return write_compact(BodyText::from_bytes(std::vector<uint8_t>(b)));
  };
  EXPECT_EQ(text({0x61, 0xFF, 0x62}),
            "{\"text\":\"a\xEF\xBF\xBD"
            "b\",\"byteLength\":3}");
  // One replacement per maximal ill-formed subpart: a truncated three-byte sequence, a surrogate, an
  // overlong form.
  EXPECT_EQ(text({0xE2, 0x82, 0x41}),
            "{\"text\":\"\xEF\xBF\xBD"
            "A\",\"byteLength\":3}");
  EXPECT_EQ(text({0xED, 0xA0, 0x80}), "{\"text\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"byteLength\":3}");
  EXPECT_EQ(text({0xC0, 0xAF}), "{\"text\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"byteLength\":2}");
  EXPECT_EQ(text({0xF0, 0x9F, 0x98, 0x80, 0x0A}), "{\"text\":\"\xF0\x9F\x98\x80\\n\",\"byteLength\":5}");

  const struct {
    std::vector<uint8_t> in;
    std::string_view out;
  } cases[] = {
      {{'a', 'b', 'c'}, R"({"bodyBase64":"YWJj","byteLength":3})"},
      {{'a', 'b'}, R"({"bodyBase64":"YWI=","byteLength":2})"},
      {{'a'}, R"({"bodyBase64":"YQ==","byteLength":1})"},
      {{}, R"({"bodyBase64":"","byteLength":0})"},
      {{0xFB, 0xFF}, R"({"bodyBase64":"+/8=","byteLength":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(BodyBytes::from_bytes(c.in)), c.out);
    EXPECT_EQ(base::base64_decode(BodyBytes::from_bytes(c.in).body_base64), c.in);
  }
  for (const std::string_view bad : {"YQ=", "Y===", "YQ=a", "YQ==YQ==", "Y Q=", "YW\nI="})
    EXPECT_EQ(base::base64_decode(bad), std::nullopt) << bad;
}

TEST(ExchangeEnums, ReadExactSpellingsOnly) {
  EXPECT_EQ(from_value_tree<ToolName>("map-local"), ToolName::MapLocal);
  EXPECT_EQ(from_value_tree<ToolName>(json::parse(R"({"passthrough":null})")), ToolName::Passthrough);
  const std::string kTools =
      "expected one of `breakpoint`, `repeat`, `map-local`, `block-list`, `network-conditioning`, "
      "`scripting`, "
      "`passthrough`, `upgraded-tunnel`";
  for (const std::string_view bad : {"Map-Local", "map_local", "pass-through"})
    EXPECT_EQ(from_value_tree<ToolName>(std::string(bad)).error(),
              "unknown variant `" + std::string(bad) + "`, " + kTools);
  EXPECT_EQ(from_value_tree<RequestStatus>("failed"), RequestStatus::Failed);
  EXPECT_EQ(from_value_tree<RequestOrigin>("session"), RequestOrigin::Session);
  EXPECT_EQ(from_value_tree<RequestOrigin>("Live").error(),
            "unknown variant `Live`, expected one of `live`, `saved`, `session`");
  EXPECT_EQ(from_value_tree<RequestFailure>("x").error(),
            "unknown variant `x`, expected `certificateRejected`");
}

TEST(RequestFailure, SchemaIsAOneOfWithItsDescription) {
  json_form::SchemaBuilder builder(json_form::SchemaMode::Output);
  EXPECT_EQ(builder.definition_of<RequestFailure>(), json::parse(R"({
    "description": "Why a capture record carries no exchange.\n\nRides next to [`RequestStatus::Failed`] rather than replacing it: the status\nsays how the record ended, this says *why*, and only where Corvane knows.\nA record with no reason is still a failure, just an unexplained one.",
    "oneOf": [{"type": "string", "const": "certificateRejected",
               "description": "The client refused Corvane's certificate during the TLS handshake, so the\nconnection was never decrypted and nothing it carried was seen."}]
  })"));
}

TEST(RecordBytes, TextKeepsEveryByteValueWhenMadeOrAppended) {
  const std::string text("a\0\x7f\x80\xff", 5);
  EXPECT_EQ(to_bytes(text), (Bytes{'a', 0, 0x7f, 0x80, 0xff}));
  EXPECT_TRUE(to_bytes("").empty());
  Bytes out = to_bytes("ab");
  append_bytes(out, text.substr(3));
  append_bytes(out, "");
  EXPECT_EQ(out, (Bytes{'a', 'b', 0x80, 0xff}));
}

}  // namespace
}  // namespace corvane::models
