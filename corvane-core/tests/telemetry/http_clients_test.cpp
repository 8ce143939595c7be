// The flag and crash-report clients against an HTTP server of ours on 127.0.0.1: what they send,
// what they read back, and that a slow or failing service leaves the program as if it had none.
#include "telemetry/http_clients.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>

#include "base/blocking_pool.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "support/scripted_server.h"

namespace corvane::telemetry {
namespace {

namespace http = boost::beast::http;
using corvane::testing::LogCapture;
using corvane::testing::Runtime;

struct Received {
  std::string method, target, body, report_key;
};

// Answers each request with what `answer` gives for it, then closes; keeps every request.
class ServiceServer {
 public:
  using Answer = std::function<std::string(const Received&)>;
  explicit ServiceServer(Answer answer)
      : answer_(std::move(answer)), server_([this](corvane::testing::tcp::socket& s) { serve(s); }) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  uint16_t port() const { return server_.port(); }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve(corvane::testing::tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    Received r{std::string(req.method_string()), std::string(req.target()), req.body(),
               std::string(req["X-Corvane-Report-Key"])};
    {
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    auto reply = answer_(r);
    boost::asio::write(socket, boost::asio::buffer(reply), ec);
    socket.shutdown(corvane::testing::tcp::socket::shutdown_both, ec);
  }
  Answer answer_;
  std::mutex mu_;
  std::vector<Received> received_;
  corvane::testing::ScriptedServer server_;
};

std::string reply(int status, const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

const std::string kFlags =
    R"({"flags":{"new-ui":true,"layout":"wide"},"payloads":{"update_config":{"endpoint":"http://127.0.0.1:1/feed"}}})";

TEST(FlagClient, ReturnsTheFlagsAndPayloadsOfTheDistinctId) {
  ServiceServer server(
      [](const Received& r) { return r.method == "POST" ? reply(200, kFlags) : reply(200, "{}"); });
  Runtime runtime{1};
  base::ThreadBlockingPool pool{2};
  feature_flags::FeatureFlagService service(feature_flags::FeatureFlagConfig{"project-key", server.base()},
                                            "user-1", http_feature_flag_client_factory(&pool));
  auto all = runtime.run(service.try_get_all_flags_with_payloads());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->first.at("new-ui"), feature_flags::FlagValue(true));
  EXPECT_EQ(all->first.at("layout"), feature_flags::FlagValue(std::string("wide")));
  EXPECT_EQ(all->second.at("update_config")["endpoint"], "http://127.0.0.1:1/feed");
  EXPECT_TRUE(runtime.run(service.is_enabled("new-ui")));
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 3u);  // the client is made once, then asked twice
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body),
            (nlohmann::json{{"api_key", "project-key"}, {"distinct_id", "user-1"}}));
}

TEST(FlagClient, ASlowCreationLeavesFlagsOffForTheProcess) {
  ServiceServer server([](const Received&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return reply(200, kFlags);
  });
  Runtime runtime{1};
  base::ThreadBlockingPool pool{2};
  feature_flags::FeatureFlagService service(feature_flags::FeatureFlagConfig{"k", server.base()}, "user-1",
                                            http_feature_flag_client_factory(&pool),
                                            std::chrono::milliseconds(100));
  LogCapture logs;
  EXPECT_TRUE(runtime.run(service.get_all_flags()).empty());
  EXPECT_TRUE(
      logs.contains(spdlog::level::warn,
                    "Feature flag service client initialisation timed out; flags stay off until restart"));
  EXPECT_FALSE(runtime.run(service.is_enabled("new-ui")));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(server.received().size(), 1u);
}

// Started offline: the creation's request fails, yet the client stands, and the flags come as soon
// as the service answers; the cell never holds "no client" for a failure that is not a time-out.
TEST(FlagClient, AServiceUnreachableAtCreationServesTheFlagsOnceItAnswers) {
  std::atomic<bool> online{false};
  ServiceServer server([&](const Received& r) {
    if (!online.load()) return std::string();  // closed without an answer, as an unreachable service
    return r.method == "POST" ? reply(200, kFlags) : reply(200, "{}");
  });
  Runtime runtime{1};
  base::ThreadBlockingPool pool{2};
  feature_flags::FeatureFlagService service(feature_flags::FeatureFlagConfig{"k", server.base()}, "user-1",
                                            http_feature_flag_client_factory(&pool));
  EXPECT_TRUE(runtime.run(service.get_all_flags()).empty());
  online = true;
  EXPECT_TRUE(runtime.run(service.is_enabled("new-ui")));
  auto all = runtime.run(service.try_get_all_flags_with_payloads());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->second.at("update_config")["endpoint"], "http://127.0.0.1:1/feed");
}

TEST(FlagClient, AFailedListReadsAsEmpty) {
  ServiceServer server([](const Received& r) { return r.method == "POST" ? reply(500) : reply(200, "{}"); });
  Runtime runtime{1};
  base::ThreadBlockingPool pool{2};
  feature_flags::FeatureFlagService service(feature_flags::FeatureFlagConfig{"k", server.base()}, "user-1",
                                            http_feature_flag_client_factory(&pool));
  LogCapture logs;
  EXPECT_TRUE(runtime.run(service.get_all_flags()).empty());
  EXPECT_FALSE(logs.find(spdlog::level::warn, "Failed to fetch feature flags from").empty());
}

TEST(CrashReportClient, PostsAnEventWithItsLevelTagsAndBreadcrumbs) {
  ServiceServer server([](const Received&) { return reply(200, "{}"); });
  error_tracking::ErrorTrackingConfig config;
  config.dsn = "http://public-key@127.0.0.1:" + std::to_string(server.port()) + "/42";
  config.release = "corvane@3.13.0";
  auto tracker = error_tracking::CrashReportErrorTracker::create(config, http_crash_report_client_factory());
  ASSERT_TRUE(tracker->is_enabled());
  tracker->set_tag("area", "proxy");
  error_tracking::ErrorTrackingBreadcrumb crumb;
  crumb.category = error_tracking::BreadcrumbCategory::http();
  crumb.message = "GET /";
  tracker->add_breadcrumb(crumb);
  auto id = tracker->capture_message("boom", error_tracking::ErrorTrackingLevel::Warning);
  ASSERT_TRUE(id);
  // The caller's id is a hyphenated UUID; the service gets the same id as 32 hex digits.
  ASSERT_EQ(id->size(), 36u) << *id;
  std::string digits = *id;
  std::erase(digits, '-');
  ASSERT_TRUE(tracker->flush(std::chrono::seconds(10)));
  auto seen = server.received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/42/events");
  EXPECT_EQ(seen[0].report_key, "public-key");
  auto event = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(event["event_id"], digits);
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"], "boom");
  EXPECT_EQ(event["release"], "corvane@3.13.0");
  EXPECT_EQ(event["tags"]["area"], "proxy");
  ASSERT_EQ(event["breadcrumbs"].size(), 1u);
  EXPECT_EQ(event["breadcrumbs"][0]["message"], "GET /");

  // A report the sample rate drops is sent nowhere and gives the caller no id.
  config.sample_rate = 0.0f;
  auto sampled_out =
      error_tracking::CrashReportErrorTracker::create(config, http_crash_report_client_factory());
  EXPECT_EQ(sampled_out->capture_message("dropped", error_tracking::ErrorTrackingLevel::Error), std::nullopt);
  ASSERT_TRUE(sampled_out->flush(std::chrono::seconds(10)));
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(CrashReportClient, ABadDsnSendsNothingAndOverflowIsDropped) {
  ServiceServer server([](const Received&) { return reply(200, "{}"); });
  {
    LogCapture logs;
    error_tracking::ErrorTrackingConfig config;
    config.dsn = "not a dsn";
    auto tracker =
        error_tracking::CrashReportErrorTracker::create(config, http_crash_report_client_factory());
    EXPECT_TRUE(logs.contains(spdlog::level::warn,
                              "[CrashReportErrorTracker] Failed to initialize - DSN may be invalid"));
    EXPECT_FALSE(tracker->is_enabled());
  }
  // Beyond the rate, events are dropped at once, never waited for.
  CrashReportSendLimits limits;
  limits.events_per_minute = 2;
  auto client = http_crash_report_client_factory(limits)(error_tracking::CrashReportClientOptions{
      *error_tracking::parse_dsn("http://k@127.0.0.1:" + std::to_string(server.port()) + "/7"), std::nullopt,
      std::nullopt, 1.0f, false});
  ASSERT_TRUE(client);
  int sent = 0;
  for (int i = 0; i < 5; ++i) {
    error_tracking::ReportEvent event;
    event.message = "m";
    if (client->capture(event) != "00000000-0000-0000-0000-000000000000") ++sent;
  }
  EXPECT_EQ(sent, 2);
  ASSERT_TRUE(client->flush(std::chrono::seconds(10)));
  client->close();
  EXPECT_EQ(server.received().size(), 2u);
}

}  // namespace
}  // namespace corvane::telemetry
