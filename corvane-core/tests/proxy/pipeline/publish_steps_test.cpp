// Publishing exchanges: coded bodies stored decoded, the proxy's own answers on the state's clock,
// phase timings, when a response is buffered, and the buffered answer sent to the client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "proxy/compress.h"
#include "proxy/pipeline/blocked_request.h"
#include "proxy/pipeline/passthrough.h"
#include "proxy/pipeline/publish.h"
#include "proxy/pipeline/response_buffering.h"
#include "proxy/pipeline/timing.h"
#include "step_fixture.h"
#include "support/log_capture.h"

namespace corvane::proxy::testing {
namespace {

using corvane::testing::LogCapture;
using models::ToolName;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// ---- publication ----------------------------------------------------------------------------

struct PublishTest : StepFixture {
  PublishTest() { store_request("1", kUrl); }
  const std::string coded = *compress::compress_body("plain text", "gzip");
  const HeaderList gzip_headers{{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}};
};

TEST_F(PublishTest, ACodedBodyIsStoredDecodedWithItsHeadersAsSent) {
  pipeline::emit_http_response(context, "1", 200, gzip_headers, SharedBytes(coded), 1234, false, std::nullopt,
                               {ToolName::Scripting, ToolName::Breakpoint, ToolName::Scripting});
  const auto details = stored("1");
  ASSERT_TRUE(details.response);
  EXPECT_EQ(details.response->request_id, "1");
  EXPECT_EQ(details.response->status, 200);
  EXPECT_EQ(details.response->headers, gzip_headers);
  EXPECT_EQ(text_of(details.response->body), "plain text");
  EXPECT_EQ(details.response->response_tools,
            (std::vector<ToolName>{ToolName::Scripting, ToolName::Breakpoint}));
  EXPECT_EQ(details.response->timestamp, base::Timestamp::now(clock));
  EXPECT_EQ(details.response_body_size, std::optional<uint64_t>(1234));
  ASSERT_TRUE(details.meta.timing);
  EXPECT_TRUE(details.meta.timing->decompress_ms);  // written even when it took no time
}

// The answers the proxy makes itself are stamped on the state's clock, like every other record,
// so a test's manual clock (and a replayed capture's order) sees them where they happened.
TEST_F(PublishTest, AnswersOfTheProxysOwnAreStampedOnTheStatesClock) {
  clock.advance(std::chrono::hours(24 * 400));
  const base::Timestamp expected = base::Timestamp::now(clock);
  ASSERT_NE(expected, base::Timestamp::now());

  models::HttpRequest blocked;
  blocked.id = "2";
  blocked.method = "GET";
  blocked.url = "http://blocked.test/";
  blocked.timestamp = expected;
  state.traffic().emit_request(blocked);
  models::BlockAction forbidden;
  forbidden.value = models::BlockAction::Forbidden{};
  pipeline::record_blocked_request(context, blocked, forbidden);

  models::HttpRequest denied = blocked;
  denied.id = "3";
  state.traffic().emit_request(denied);
  pipeline::deny_passthrough(context, denied, models::PassthroughMode::DenyAll, "denied");

  for (const char* id : {"2", "3"}) {
    const auto details = stored(id);
    ASSERT_TRUE(details.response) << id;
    EXPECT_EQ(details.response->timestamp, expected) << id;
  }
}

TEST_F(PublishTest, AStreamedCopyIsStoredDecodedWhenCodedAndAsTakenOtherwise) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::optional<models::Bytes> copy;
    std::string want;
  };
  const Case cases[] = {
      {"coded", gzip_headers, models::to_bytes(coded), "plain text"},
      {"plain", {{"Content-Type", "text/plain"}}, models::to_bytes("as it came"), "as it came"},
      {"no copy", gzip_headers, std::nullopt, "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_request(c.name, kUrl);
    pipeline::emit_streamed_response(context, c.name, 200, c.headers, c.copy, 99, {ToolName::Scripting});
    const auto details = stored(c.name);
    ASSERT_TRUE(details.response);
    EXPECT_EQ(text_of(details.response->body), c.want);
    EXPECT_EQ(details.response->headers, c.headers);
    EXPECT_EQ(details.response_body_size, std::optional<uint64_t>(99));
    EXPECT_EQ(details.response->response_tools, std::vector<ToolName>{ToolName::Scripting});
    // The decoding step is timed whenever there was a copy to look at, as for a collected body.
    EXPECT_EQ(details.meta.timing && details.meta.timing->decompress_ms, c.copy.has_value());
  }
}

TEST_F(PublishTest, TheShownBodyIsTheDecodedOneOrTheBodyAsGiven) {
  struct Case {
    const char* name;
    std::optional<SharedBytes> body;
    bool is_decoded;
    std::optional<SharedBytes> decoded;
    std::string want;
  };
  const Case cases[] = {
      {"flagged as decoded", SharedBytes(coded), true, std::nullopt, coded},
      {"with a decoded body", SharedBytes(coded), false, SharedBytes("from scripts"), "from scripts"},
      {"without body", std::nullopt, false, std::nullopt, "<absent>"},
      {"flagged, without body", std::nullopt, true, std::nullopt, "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_request("2", kUrl);
    pipeline::emit_http_response(context, "2", 201, gzip_headers, c.body, std::nullopt, c.is_decoded,
                                 c.decoded, {});
    const auto details = stored("2");
    ASSERT_TRUE(details.response);
    EXPECT_EQ(text_of(details.response->body), c.want);
    EXPECT_FALSE(details.meta.timing && details.meta.timing->decompress_ms);
  }
}

TEST(AppendResponseTools, AddsOnlyTagsNotYetThereInOrder) {
  std::vector<ToolName> tools{ToolName::Breakpoint};
  pipeline::append_response_tools(tools, {ToolName::Breakpoint, ToolName::Scripting, ToolName::MapLocal});
  EXPECT_EQ(tools, (std::vector<ToolName>{ToolName::Breakpoint, ToolName::Scripting, ToolName::MapLocal}));
}

// ---- timing ---------------------------------------------------------------------------------

TEST(DurationMs, IsMillisecondsWithFractionsAndNeverNegative) {
  EXPECT_EQ(pipeline::duration_ms(std::chrono::nanoseconds(2'500'000'123)), 2500.000123);
  EXPECT_EQ(pipeline::duration_ms(microseconds(600)), 0.6);
  EXPECT_EQ(pipeline::duration_ms(std::chrono::nanoseconds(-5)), 0.0);
}

TEST_F(PublishTest, EachRecorderWritesItsOwnPhase) {
  auto start = clock.monotonic_now();
  clock.advance(milliseconds(12));
  pipeline::record_pool_wait_ms(context, "1", start);
  pipeline::record_response_download_ms(context, "1", start);
  pipeline::record_request_upload_ms(context, "1", microseconds(2500));
  pipeline::record_decompress_ms(context, "1", 0.25);
  pipeline::record_breakpoint_ms(context, "1", start);
  pipeline::record_script_ms(context, "1", start);
  models::TimingInfo want;
  want.pool_wait_ms = 12.0;
  want.response_download_ms = 12.0;
  want.request_upload_ms = 2.5;
  want.decompress_ms = 0.25;
  want.breakpoint_ms = 12.0;
  want.script_ms = 12.0;
  EXPECT_EQ(timing("1"), want);

  // A resend's pool wait leaves the first one; pauses and script runs add up.
  start = clock.monotonic_now();
  clock.advance(milliseconds(3));
  pipeline::record_pool_wait_ms(context, "1", start);
  pipeline::record_breakpoint_ms(context, "1", start);
  pipeline::record_script_ms(context, "1", start);
  EXPECT_EQ(timing("1")->pool_wait_ms, std::optional<double>(12.0));
  EXPECT_EQ(timing("1")->breakpoint_ms, std::optional<double>(15.0));
  EXPECT_EQ(timing("1")->script_ms, std::optional<double>(15.0));
}

TEST_F(PublishTest, ShortPausesAndScriptRunsLeaveNoTime) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    bool breakpoint;
    bool script;
  };
  const Case cases[] = {
      {microseconds(99), false, false},
      {microseconds(100), false, true},
      {microseconds(999), false, true},
      {microseconds(1000), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    store_request("3", kUrl);  // a fresh record: timing starts empty
    const auto start = clock.monotonic_now();
    clock.advance(c.elapsed);
    pipeline::record_breakpoint_ms(context, "3", start);
    pipeline::record_script_ms(context, "3", start);
    const auto t = timing("3").value_or(models::TimingInfo{});
    EXPECT_EQ(t.breakpoint_ms.has_value(), c.breakpoint);
    EXPECT_EQ(t.script_ms.has_value(), c.script);
  }
}

// ---- buffering decision ---------------------------------------------------------------------

TEST_F(StepFixture, BufferingFollowsBreakpointsFirstThenBoundedScripts) {
  using pipeline::response_requires_buffering;
  const std::optional<std::uint64_t> huge = 100'000'000;
  EXPECT_FALSE(response_requires_buffering(context, "1", "GET", kUrl, std::nullopt));

  break_responses(kUrl, "r1");
  EXPECT_TRUE(response_requires_buffering(context, "1", "GET", kUrl, huge));
  set_tool_enabled(models::RuleKind::Breakpoints, false);
  EXPECT_FALSE(response_requires_buffering(context, "1", "GET", kUrl, huge));
  set_tool_enabled(models::RuleKind::Breakpoints, true);

  // The rule that paused the request also breaks responses.
  break_requests("http://other.test/", "both", /*also_responses=*/true);
  track("7", "both");
  EXPECT_TRUE(response_requires_buffering(context, "7", "GET", "http://other.test/x", huge));
  EXPECT_EQ(tracked_rule("7"), std::optional<std::string>("both"));  // only looked at

  match_response_script("http://scripted.test/");
  EXPECT_FALSE(response_requires_buffering(context, "1", "GET", "http://scripted.test/", std::nullopt));
  set_tool_enabled(models::RuleKind::Scripting, true);
  LogCapture log;
  EXPECT_TRUE(response_requires_buffering(context, "1", "GET", "http://scripted.test/", std::nullopt));
  EXPECT_TRUE(response_requires_buffering(context, "1", "GET", "http://scripted.test/", 5242880));
  EXPECT_TRUE(log.at(spdlog::level::debug).empty());
  EXPECT_FALSE(response_requires_buffering(context, "1", "GET", "http://scripted.test/", 5242881));
  EXPECT_EQ(log.at(spdlog::level::debug),
            std::vector<std::string>{"Skipping response scripts for http://scripted.test/: Content-Length "
                                     "5242881 exceeds limit 5242880"});
  EXPECT_FALSE(response_requires_buffering(context, "1", "GET", "http://unscripted.test/", std::nullopt));
}

// ---- buffered client response ---------------------------------------------------------------

TEST(BuildClientResponse, SendsExactlyTheBodyWithoutHopByHopHeaders) {
  boost::asio::io_context io;
  const HeaderList headers{{"Content-Type", "text/plain"},
                           {"Connection", "keep-alive, X-Private"},
                           {"Transfer-Encoding", "chunked"},
                           {"X-Private", "secret"},
                           {"Set-Cookie", "a=1"},
                           {"Bad Name", "v"},
                           {"X-Ctl", "a\x01z"},
                           {"Set-Cookie", "b=2"},
                           {"Content-Length", "4"}};
  auto r = pipeline::build_client_response(201, headers, SharedBytes("body"));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain"},
                                   {"Set-Cookie", "a=1"},
                                   {"Set-Cookie", "b=2"},
                                   {"Content-Length", "4"}}));
  ASSERT_TRUE(r.body);
  EXPECT_EQ(r.body->exact_size(), std::optional<std::uint64_t>(4));
  EXPECT_EQ(run(io, drain(*r.body)), "body");

  // No body: no bytes, whatever length the list claims; the connection frames it by the body.
  auto empty = pipeline::build_client_response(200, {{"Content-Length", "10"}}, std::nullopt);
  ASSERT_TRUE(empty.body);
  EXPECT_EQ(empty.body->exact_size(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(run(io, drain(*empty.body)), "");
}

}  // namespace
}  // namespace corvane::proxy::testing
