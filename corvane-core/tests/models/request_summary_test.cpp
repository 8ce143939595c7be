// Rows of the request list: URL split, null response keys while pending, WebSocket display,
// truncated durations, saved rows, and previews that drop large bodies but keep true sizes.
#include "models/request_summary.h"

#include <gtest/gtest.h>

#include "models/test_time.h"

namespace corvane::models {
namespace {

using json_form::write_compact;
using nlohmann::json;

constexpr base::Timestamp kReceived = testing::at(1740824130, 0);  // 2025-03-01T10:15:30Z

HttpRequest request_to(std::string url, HeaderList headers = {}) {
  HttpRequest r;
  r.id = "1";
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.timestamp = kReceived;
  return r;
}

RequestDetails with_response(HttpRequest request, base::Timestamp at, HeaderList headers = {}) {
  RequestDetails d;
  d.request = std::move(request);
  d.response = HttpResponse{d.request.id, 200, std::move(headers), std::nullopt, at, {}};
  return d;
}

TEST(RequestSummaryUrl, SplitsAbsoluteUrlsAndFallsBackOnOtherText) {
  const struct {
    std::string_view in;
    RequestSummaryUrl out;
  } cases[] = {
      {"http://Example.COM:8080/a/b?x=1&y=2#frag", {"example.com", "/a/b", "http", "x=1&y=2"}},
      {"https://example.com", {"example.com", "/", "https", std::nullopt}},
      {"https://example.com/?", {"example.com", "/", "https", ""}},
      {"http://[::1]:9000/", {"[::1]", "/", "http", std::nullopt}},
      {"https://api.test:443", {"api.test", "/", "https", std::nullopt}},
      {"HTTPS://user:pw@API.test/x#y?z", {"api.test", "/x", "https", std::nullopt}},
      {"example.com:443", {"", "443", "example.com", std::nullopt}},
      {"127.0.0.1:443", {"127.0.0.1:443", "/", "http", std::nullopt}},
      {"/relative", {"/relative", "/", "http", std::nullopt}},
      {"http://", {"http://", "/", "http", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_summary_url(c.in), c.out) << c.in;
}

TEST(RequestSummary, RowOfARequestAloneHasNullResponseKeys) {
  HttpRequest r = request_to("https://api.test/v1?q=");
  r.body = Bytes{};
  EXPECT_EQ(
      write_compact(RequestSummary::from(r)),
      R"({"id":"1","method":"GET","url":"https://api.test/v1?q=","host":"api.test","path":"/v1","query":"q=",)"
      R"("scheme":"https","status":null,"contentType":null,"requestSize":0,"duration":null,)"
      R"("timestamp":"2025-03-01T10:15:30Z","requestStatus":"pending","client":null,)"
      R"("requestTools":[],"responseTools":[]})");
  r.body.reset();
  EXPECT_FALSE(json_form::to_value_tree(RequestSummary::from(r)).contains("requestSize"));
}

TEST(RequestSummary, WebSocketUpgradeGetsItsDisplayForm) {
  const struct {
    std::string url;
    HeaderList headers;
    std::optional<std::string> display_url, display_scheme;
  } cases[] = {
      {"http://h/chat", {{"Upgrade", "websocket"}}, "ws://h/chat", "ws"},
      {"https://h:443/chat", {{"upgrade", "websocket"}}, "wss://h/chat", "wss"},
      {"http://h:8080/", {{"UPGRADE", "h2c, WebSocket"}}, "ws://h:8080/", "ws"},
      {"http://h/", {{"Upgrade", "h2c"}, {"Upgrade", " websocket "}}, "ws://h/", "ws"},
      {"http://h/chat", {}, std::nullopt, std::nullopt},
      {"http://h/chat", {{"Connection", "websocket"}}, std::nullopt, std::nullopt},
      {"ftp://h/chat", {{"Upgrade", "websocket"}}, std::nullopt, std::nullopt},
      {"h:80", {{"Upgrade", "websocket"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const RequestSummary row = RequestSummary::from(request_to(c.url, c.headers));
    EXPECT_EQ(row.display_url, c.display_url) << c.url;
    EXPECT_EQ(row.display_scheme, c.display_scheme) << c.url;
    EXPECT_EQ(row.url, c.url);
  }
  const auto text =
      write_compact(RequestSummary::from(request_to("http://h/chat", {{"Upgrade", "websocket"}})));
  EXPECT_NE(text.find(R"("url":"http://h/chat","displayUrl":"ws://h/chat","host":"h")"), std::string::npos);
  EXPECT_NE(text.find(R"("scheme":"http","displayScheme":"ws","status")"), std::string::npos);
}

TEST(RequestSummary, ResponseKeysComeFromTheDetails) {
  RequestDetails d =
      with_response(request_to("http://h/"), testing::at(kReceived.seconds() + 1, 999'900'000),
                    {{"X", "1"}, {"content-TYPE", "application/json; charset=utf-8"}, {"Content-Type", "b"}});
  d.response_body_size = 5000;  // streamed, not kept
  d.meta.remote_address = "192.0.2.1:80";
  d.meta.answering_rule = AnsweringRule{"r", "k"};
  d.meta.request_tools = {ToolName::Repeat};
  d.meta.failure = RequestFailure::CertificateRejected;
  d.request.client = "curl";
  EXPECT_EQ(
      write_compact(RequestSummary::live(d)),
      R"({"id":"1","method":"GET","url":"http://h/","host":"h","path":"/","scheme":"http","status":200,)"
      R"("contentType":"application/json; charset=utf-8","responseSize":5000,"duration":1999,)"
      R"("timestamp":"2025-03-01T10:15:30Z","requestStatus":"pending","client":"curl",)"
      R"("remoteAddress":"192.0.2.1:80","requestTools":["repeat"],"responseTools":[],)"
      R"("answeringRule":{"id":"r","externalKey":"k"},"failure":"certificateRejected"})");

  d.response_body_size.reset();
  d.response->body = Bytes(7, 'x');
  EXPECT_EQ(RequestSummary::live(d).response_size, 7u);
  d.response->body.reset();
  EXPECT_EQ(RequestSummary::live(d).response_size, std::nullopt);
}

TEST(RequestSummary, DurationTruncatesTowardZero) {
  const struct {
    base::Timestamp response_at;
    int64_t millis;
  } cases[] = {
      {testing::at(kReceived.seconds(), 1'999'900), 1},
      {testing::at(kReceived.seconds() - 1, 998'500'000), -1},  // 1.5 ms before the request
      {testing::at(kReceived.seconds(), 0), 0},
      {testing::at(kReceived.seconds() + 3600, 0), 3'600'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RequestSummary::live(with_response(request_to("http://h/"), c.response_at)).duration, c.millis);
}

TEST(RequestSummary, FromDetailsCompletesOnlyPendingExchangesWithAResponse) {
  const struct {
    RequestStatus status;
    bool response;
    RequestStatus live, from_details;
  } cases[] = {
      {RequestStatus::Pending, true, RequestStatus::Pending, RequestStatus::Completed},
      {RequestStatus::Pending, false, RequestStatus::Pending, RequestStatus::Pending},
      {RequestStatus::Failed, true, RequestStatus::Failed, RequestStatus::Failed},
      {RequestStatus::Blocked, true, RequestStatus::Blocked, RequestStatus::Blocked},
  };
  for (const auto& c : cases) {
    RequestDetails d = with_response(request_to("http://h/"), kReceived);
    if (!c.response) d.response.reset();
    d.request.status = c.status;
    EXPECT_EQ(RequestSummary::live(d).request_status, c.live);
    EXPECT_EQ(RequestSummary::from_details(d).request_status, c.from_details);
  }
}

TEST(SavedRequestSummary, AppendsItsKeysAndTakesTheSavedId) {
  RequestDetails d = with_response(request_to("http://h/"), kReceived);
  const auto saved =
      SavedRequestSummary::from_details("s9", d, "live:1", testing::at(kReceived.seconds(), 120'000'000));
  const std::string text = write_compact(saved);
  EXPECT_TRUE(text.starts_with(R"({"id":"s9","method":"GET")")) << text;
  EXPECT_TRUE(
      text.ends_with(R"("requestStatus":"completed","client":null,"requestTools":[],"responseTools":[],)"
                     R"("originalRequestId":"1","originalRequestKey":"live:1",)"
                     R"("savedAt":"2025-03-01T10:15:30.120Z"})"))
      << text;
}

TEST(RequestDetailsPreview, DropsBodiesAboveTheBoundAndKeepsTrueSizes) {
  RequestDetails d = with_response(request_to("http://h/"), kReceived);
  d.request.body = Bytes{1, 2, 3};
  d.response->body = Bytes{};
  d.session_id = "sess";
  d.meta.timing = TimingInfo{};

  const auto drop_all = RequestDetailsPreview::from_details(d, 0);
  EXPECT_EQ(drop_all.request.body, std::nullopt);
  EXPECT_EQ(drop_all.response->body, Bytes{});
  const auto keep_exact = RequestDetailsPreview::from_details(d, 3);
  EXPECT_EQ(keep_exact.request.body, (Bytes{1, 2, 3}));

  HttpRequest without_body = d.request;
  without_body.body.reset();
  EXPECT_EQ(write_compact(drop_all), R"({"request":)" + write_compact(without_body) + R"(,"response":)" +
                                         write_compact(*d.response) +
                                         R"(,"requestBodySize":3,"responseBodySize":0,"requestTools":[],)"
                                         R"("responseTools":[],"timing":{}})");
  d.response.reset();
  EXPECT_EQ(json_form::to_value_tree(RequestDetailsPreview::from_details(d, 10))["response"], nullptr);
}

}  // namespace
}  // namespace corvane::models
