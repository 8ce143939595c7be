// The replay command against origins of our own on 127.0.0.1, with a real application state in a
// scratch data folder: each case's answer as the front end receives it and the exchange the traffic
// list shows.
#include "commands/repeat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "models/json_form.h"
#include "proxy/compress.h"
#include "proxy/echo_origin.h"
#include "proxy/origin_support.h"
#include "proxy/server/machinery.h"
#include "proxy/server/proxy_services.h"
#include "proxy/test_ca_upstream.h"
#include "proxy/test_origins.h"
#include "proxy/tunnels/repeat.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/traffic/traffic_store.h"
#include "support/log_capture.h"
#include "support/runtime.h"

namespace corvane::commands::repeat {
namespace {

// The engine's proxy: beside the proxy commands' header, `proxy::` alone would name those.
namespace proxy = corvane::proxy;

using models::RepeatRequest;

RepeatRequest get(std::string url, std::string method = "GET") {
  RepeatRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = {{"Accept", "*/*"}};
  return r;
}

std::string text_of(const std::optional<models::Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

class RepeatCommandTest : public ::testing::Test {
 protected:
  RepeatCommandTest() {
    static std::atomic<int> counter{0};
    dir_ =
        std::filesystem::temp_directory_path() / fmt::format("corvane-repeat-{}-{}", ::getpid(), ++counter);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    state_ = state::AppState::create(dir_, options);
  }
  ~RepeatCommandTest() override {
    proxy::connection_pool(*state_)->clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  RepeatResponse repeat(RepeatRequest request, proxy::repeat::RepeatLimits limits = {}) {
    return runtime_.run(repeat_request(state_, std::move(request), limits));
  }

  // The recorded answer of `id`: status, the error header's value and the body text.
  std::tuple<std::uint16_t, std::string, std::string> recorded(const std::string& id) {
    auto details = state_->traffic().get_request_details(id);
    EXPECT_TRUE(details && details->response);
    if (!details || !details->response) return {};
    std::string error = "<none>";
    for (const auto& [name, value] : details->response->headers)
      if (name == "X-Corvane-Error") error = value;
    return {details->response->status, error, text_of(details->response->body)};
  }

  corvane::testing::Runtime runtime_;
  corvane::testing::LogCapture log_;
  std::filesystem::path dir_;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(RepeatCommandTest, RefusedUrlsAnswerWithoutAnIdAndRecordNothing) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/file", "Unsupported URL scheme: ftp"},
      {"example.com/path", "relative URL without a base"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://127.0.0.1:99999/", "invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const RepeatResponse answer = repeat(get(c.url));
    EXPECT_EQ(models::json_form::write_compact(answer),
              fmt::format(R"({{"success":false,"requestId":"","error":"{}","status":0,"statusText":"",)"
                          R"("headers":[],"durationMs":0}})",
                          c.error));
    EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to repeat request: " + c.error));
  }
  EXPECT_TRUE(state_->traffic().get_all_summaries().empty());
}

TEST_F(RepeatCommandTest, AGzipAnswerIsDecodedWithItsHeadersAsReceived) {
  const std::string body = "hello from the origin, compressed";
  const std::string gz = *proxy::compress::compress_body(body, "gzip");
  proxy::testing::CannedOrigin origin(fmt::format(
      "HTTP/1.1 201 Made Up Phrase\r\nContent-Encoding: gzip\r\nX-Name: caf\xc3\xa9\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      gz.size(), gz));
  RepeatRequest request = get(fmt::format("HTTP://127.0.0.1:{}/a?x=1#frag", origin.port()));
  request.client = "curl";
  const RepeatResponse answer = repeat(request);
  ASSERT_TRUE(answer.success) << answer.error.value_or("");
  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.status_text, "Created");
  EXPECT_EQ(answer.headers, (models::HeaderList{{"content-encoding", "gzip"},
                                                {"x-name", "caf\xc3\xa9"},
                                                {"content-length", std::to_string(gz.size())},
                                                {"connection", "close"}}));
  EXPECT_EQ(text_of(answer.body), body);
  EXPECT_FALSE(answer.error);

  auto details = state_->traffic().get_request_details(answer.request_id);
  ASSERT_TRUE(details && details->response);
  EXPECT_EQ(details->request.url, request.url);
  EXPECT_EQ(details->request.client, "curl");
  EXPECT_EQ(details->meta.request_tools, std::vector<models::ToolName>{models::ToolName::Repeat});
  EXPECT_EQ(details->response->status, 201);
  EXPECT_EQ(text_of(details->response->body), body);
  EXPECT_EQ(details->meta.http_version, "HTTP/1.1");
  EXPECT_EQ(details->meta.remote_address, fmt::format("127.0.0.1:{}", origin.port()));
}

TEST_F(RepeatCommandTest, AStalePooledConnectionIsRetriedForGetButNotForPost) {
  struct Case {
    std::string method;
    bool retried;
  };
  const Case cases[] = {{"GET", true}, {"POST", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    log_.clear();
    corvane::testing::EchoOrigin origin({.drop_second_request = true});
    const std::string url = fmt::format("http://127.0.0.1:{}/echo", origin.port());
    ASSERT_TRUE(repeat(get(url)).success);  // leaves its connection in the pool
    RepeatRequest second = get(url, c.method);
    second.body = models::Bytes{'h', 'i'};
    const RepeatResponse answer = repeat(second);
    EXPECT_EQ(answer.success, c.retried) << answer.error.value_or("");
    EXPECT_EQ(log_.find(spdlog::level::debug, "was stale").size(), c.retried ? 1u : 0u);
    if (c.retried) {
      EXPECT_EQ(text_of(answer.body), "hi");
      EXPECT_EQ(origin.accepts(), 2);
    } else {
      const std::string prefix = fmt::format("Request failed to 127.0.0.1:{}: ", origin.port());
      EXPECT_TRUE(answer.error && answer.error->starts_with(prefix)) << answer.error.value_or("");
      auto [status, error, text] = recorded(answer.request_id);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(error, *answer.error);
      EXPECT_EQ(text, "Request failed: " + *answer.error);
    }
  }
}

// A stream the origin refused was never processed: the replay sends it once more on a fresh
// connection whatever its method, and a second refusal is the answer.
TEST_F(RepeatCommandTest, AnHttp2RequestTheOriginRefusedGoesOnceMoreWhateverItsMethod) {
  corvane::testing::TestCa ca;
  const auto cert = ca.issue({});
  auto services = proxy::make_proxy_services(state_, proxy::process_os_lookup());
  proxy::testing::trust_only(*services->upstream, ca.pem());
  struct Case {
    std::string method;
    int refusals;
    bool answered;
  };
  for (const Case& c : {Case{"POST", 1, true}, Case{"GET", 5, false}}) {
    SCOPED_TRACE(c.method);
    corvane::testing::TestOrigin origin(corvane::testing::TestOrigin::Mode::TlsHttp2, &cert);
    origin.refuse_streams(corvane::testing::TestOrigin::Refusal::Reset, c.refusals);
    RepeatRequest request = get(fmt::format("https://localhost:{}/refused", origin.port()), c.method);
    if (c.method == "POST") request.body = models::Bytes{'h', 'i'};
    auto result = runtime_.run(proxy::repeat::execute_repeat_request(state_, *services->upstream, request));
    EXPECT_EQ(origin.accepts(), 2);
    ASSERT_EQ(result.has_value(), c.answered) << (result ? "" : result.error().message);
    if (c.answered) {
      EXPECT_EQ(std::string(result->body.begin(), result->body.end()),
                fmt::format("h2 POST /refused authority=localhost:{} body=2", origin.port()));
    } else {
      EXPECT_NE(result.error().message.find("(after retry)"), std::string::npos) << result.error().message;
    }
  }
}

TEST_F(RepeatCommandTest, FailuresAfterTheRecordAnswerWithTheIdAndRecordStatusZero) {
  // Its head promises more body than ever comes, and the connection stays open.
  proxy::testing::CannedOrigin silent("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true);
  proxy::testing::CannedOrigin large("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  struct Case {
    std::string url;
    std::string method;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", "GET", "Failed to establish repeat upstream connection: 502 Bad Gateway"},
      {fmt::format("http://127.0.0.1:{}/", silent.port()), "GET",
       fmt::format("Request to 127.0.0.1:{} timed out after 1 s", silent.port())},
      {fmt::format("http://127.0.0.1:{}/", large.port()), "GET",
       "Repeat response body exceeds the 10-byte limit"},
      {fmt::format("http://127.0.0.1:{}/", large.port()), "G(E)T", "invalid HTTP method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    const RepeatResponse answer =
        repeat(get(c.url, c.method), {.timeout = std::chrono::seconds(1), .body_bytes = 10});
    EXPECT_EQ(models::json_form::write_compact(answer),
              fmt::format(R"({{"success":false,"requestId":"{}","error":"{}","status":0,"statusText":"",)"
                          R"("headers":[],"durationMs":0}})",
                          answer.request_id, c.error));
    EXPECT_FALSE(answer.request_id.empty());
    EXPECT_EQ(recorded(answer.request_id),
              std::make_tuple(std::uint16_t{0}, c.error, "Request failed: " + c.error));
  }
}

// A replay that timed out lets its upstream connection go at once: the origin sees it close long
// before any limit of the connection's own would end it.
TEST_F(RepeatCommandTest, ATimedOutReplayClosesItsUpstreamConnectionAtOnce) {
  corvane::testing::TestOrigin origin(corvane::testing::TestOrigin::Mode::Plain);
  const RepeatResponse answer = repeat(get(origin.url("/silent")), {.timeout = std::chrono::seconds(1)});
  EXPECT_EQ(answer.error, fmt::format("Request to 127.0.0.1:{} timed out after 1 s", origin.port()));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (origin.closes() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_EQ(origin.closes(), 1);
  EXPECT_EQ(origin.accepts(), 1);
}

TEST(RepeatResponseForm, KeysInTheirOrderWithTheBodyOfASuccess) {
  RepeatResponse answer;
  answer.success = true;
  answer.request_id = "4";
  answer.status = 204;
  answer.status_text = "No Content";
  answer.headers = {{"a", "1"}};
  answer.body = models::Bytes{};
  answer.duration_ms = 12;
  EXPECT_EQ(models::json_form::write_compact(answer),
            R"({"success":true,"requestId":"4","status":204,"statusText":"No Content","headers":[["a","1"]],)"
            R"("body":[],"durationMs":12})");
}

}  // namespace
}  // namespace corvane::commands::repeat
