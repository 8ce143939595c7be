// The traffic tools as an agent uses them: JSON-RPC over the MCP socket, a real proxy on 127.0.0.1
// with curl as its client, and a local origin that echoes what it receives.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/ascii.h"
#include "base/base64.h"
#include "http/headers.h"
#include "mcp/mcp_test_support.h"
#include "mcp/server.h"
#include "mcp/tools/tool_host_adapter.h"
#include "models/rule_common.h"
#include "proxy/echo_origin.h"
#include "proxy/running_proxy.h"
#include "rules/engine.h"
#include "state/traffic/traffic_store.h"
#include "support/tool_switches.h"

namespace corvane::mcp {
namespace {

using Json = nlohmann::json;
using proxy::test::run_command;

class TrafficSocketTest : public ::testing::Test {
 protected:
  TrafficSocketTest() {
    // The state's own MCP server, as the program starts it.
    EXPECT_TRUE(runtime_.run(proxy_.state().start_mcp_server()));
    client_ = std::make_unique<testing::RawClient>(proxy_.data_dir() / "mcp" / "default.sock");
    EXPECT_TRUE(testing::handshake(*client_));
  }
  ~TrafficSocketTest() override {
    client_.reset();
    (void)proxy_.state().stop_mcp_server();
  }

  // The structured answer of one tools/call.
  Json call(const std::string& tool, Json arguments = Json::object()) {
    arguments["responseShape"] = "structured";
    const int id = next_id_++;
    const Json request = {{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
    EXPECT_TRUE(client_->send(request.dump() + "\n"));
    for (;;) {
      const auto line = client_->line();
      if (!line) {
        ADD_FAILURE() << tool << ": no answer";
        return nullptr;
      }
      const Json answer = Json::parse(*line);
      if (answer.value("id", -1) != id) continue;
      if (!answer.contains("result")) {
        ADD_FAILURE() << tool << ": " << *line;
        return nullptr;
      }
      return answer.at("result").at("structuredContent");
    }
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", origin_.port(), path);
  }
  std::string curl(const std::string& args) { return proxy_.curl(args); }
  void privacy(bool hide) { proxy_.state().set_mcp_hide_sensitive_data(hide); }

  // The one request whose URL ends with `suffix`, once it has its response.
  std::string id_of(std::string_view suffix) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      for (const auto& row : proxy_.state().traffic().get_all_summaries())
        if (row.url.ends_with(suffix) && row.status) return row.id;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no exchange for " << suffix;
    return "";
  }

  void arm_request_breakpoint(std::string pattern) {
    models::BreakpointRule rule;
    rule.common.id = "pause";
    rule.common.name = "pause";
    rule.common.url_pattern = std::move(pattern);
    rule.common.created_at = rule.common.updated_at = base::Timestamp::now();
    rule.break_request = true;
    ASSERT_TRUE(proxy_.state().rule_engine()->add(rule));
    models::ScenarioRuleRefs refs;
    refs.breakpoints = {"pause"};
    models::ScenarioToolStates tools;
    tools.breakpoints = true;
    proxy_.state().rule_engine()->set_active_rule_refs(refs, tools);
    corvane::state::ToolSwitchesForTests::set(proxy_.state(), tools);
  }

  // The hit paused by a request a client sends on another thread.
  Json await_hit() {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      Json listed = call("corvane_breakpoints_listPending", {{"view", "compact"}});
      if (listed.value("count", 0) > 0) return listed.at("pending")[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "nothing paused";
    return nullptr;
  }

  testing::TempDir dir_;
  corvane::testing::EchoOrigin origin_{{}};
  proxy::test::RunningProxy proxy_;
  corvane::testing::Runtime runtime_;
  std::unique_ptr<testing::RawClient> client_;
  int next_id_ = 2;
};

TEST_F(TrafficSocketTest, ListsPagesReadsBoundedBodiesAndClears) {
  // 120 matching requests from one curl, and two that do not match.
  curl(fmt::format("'{}'", url("/item/[1-120]")));
  curl("-o /dev/null " + url("/other/a"));
  const std::string posted = std::string(1'048'577, 'p');
  { std::ofstream(dir_.path() / "big.txt", std::ios::binary) << posted; }
  curl(fmt::format("-o /dev/null -H 'Content-Type: text/plain' --data-binary @{} {}",
                   (dir_.path() / "big.txt").string(), url("/other/big")));
  const std::string big = id_of("/other/big");

  const Json filter = {
      {"id", "root"},
      {"combinator", "and"},
      {"rules", {{{"id", "r"}, {"field", "path"}, {"operator", "startsWith"}, {"value", "/item/"}}}}};
  Json page = call("corvane_requests_list", {{"filter", filter}});
  ASSERT_EQ(page.at("success"), true) << page.dump();
  EXPECT_EQ(page.at("totalCount"), 120);
  EXPECT_EQ(page.at("requests").size(), 50u);
  EXPECT_EQ(page.at("hasMore"), true);
  EXPECT_EQ(page.at("requests")[0].at("url"), url("/item/120"));
  EXPECT_EQ(page.at("requests")[0].at("statusCode"), 200);
  Json tail = call("corvane_requests_list",
                   {{"filter", filter}, {"offset", 100}, {"order", "oldestFirst"}, {"view", "compact"}});
  EXPECT_EQ(tail.at("requests").size(), 20u);
  EXPECT_EQ(tail.at("hasMore"), false);
  EXPECT_EQ(tail.at("view"), "compact");
  EXPECT_EQ(tail.at("requests")[0].at("url"), url("/item/101"));
  EXPECT_EQ(tail.at("requests")[0].size(), 5u) << tail.at("requests")[0].dump();
  Json fifty = call("corvane_requests_list", {{"filter", filter}, {"offset", 70}, {"limit", 50}});
  EXPECT_EQ(fifty.at("hasMore"), false);
  // A pattern that names its group as the request list's JavaScript writes it.
  const Json named = {
      {"id", "root"},
      {"combinator", "and"},
      {"rules",
       {{{"id", "r"}, {"field", "path"}, {"operator", "regex"}, {"value", "^/item/(?<n>1[01][0-9])$"}}}}};
  const Json by_name = call("corvane_requests_list", {{"filter", named}});
  ASSERT_EQ(by_name.at("success"), true) << by_name.dump();
  EXPECT_EQ(by_name.at("totalCount"), 20);
  EXPECT_EQ(call("corvane_requests_list").at("totalCount"), 122);

  Json without = call("corvane_requests_getRequest", {{"id", big}, {"bodySizeLimit", 0}});
  EXPECT_FALSE(without.at("request").contains("body"));
  EXPECT_EQ(without.at("request").at("bodySize"), 1'048'577);
  Json most = call("corvane_requests_getRequest", {{"id", big}, {"bodySizeLimit", 1'048'576}});
  EXPECT_EQ(most.at("request").at("body").at("data").get<std::string>().size(), 1'048'576u);
  EXPECT_EQ(most.at("request").at("body").at("truncated"), true);
  EXPECT_EQ(call("corvane_requests_getResponse", {{"id", big}, {"bodySizeLimit", 1'048'577}}).at("error"),
            "bodySizeLimit must be between 0 and 1,048,576");
  Json echoed = call("corvane_requests_getResponse", {{"id", big}, {"bodySizeLimit", 16}});
  EXPECT_EQ(echoed.at("response").at("status"), 200);
  EXPECT_EQ(echoed.at("response").at("bodySize"), 1'048'577);

  EXPECT_EQ(call("corvane_requests_clear"), (Json{{"success", true}, {"cleared", 122}}));
  curl("-o /dev/null " + url("/after"));
  id_of("/after");
  EXPECT_EQ(call("corvane_requests_list", {{"view", "compact"}}).at("requests")[0].at("id"), "1");
}

TEST_F(TrafficSocketTest, PrivacyHidesCredentialsAndWithholdsWhatItCannotCheck) {
  curl("-o /dev/null -H 'Authorization: Bearer tok-123' --cookie 'session=sess-456' '" +
       url("/login?access_token=q-789&page=2") + "'");
  curl(
      "-o /dev/null -H 'Content-Type: application/json' --data "
      "'{\"user\":\"ann\",\"password\":\"pw-json\"}' " +
      url("/json"));
  curl("-o /dev/null --data 'user=ann&password=pw-form' " + url("/form"));
  curl(
      "-o /dev/null -H 'Content-Type: application/xml' --data '<login><password>pw-xml</password></login>' " +
      url("/xml"));
  curl("-o /dev/null -F 'password=pw-multi' " + url("/multi"));
  {
    std::ofstream(dir_.path() / "five.bin", std::ios::binary) << std::string(5'000'000, 'x');
    std::ofstream(dir_.path() / "latin.bin", std::ios::binary) << "caf\xE9";
  }
  curl(fmt::format("-o /dev/null -H 'Content-Type: text/plain' --data-binary @{} {}",
                   (dir_.path() / "five.bin").string(), url("/five")));
  curl(fmt::format("-o /dev/null -H 'Content-Type: text/plain' --data-binary @{} {}",
                   (dir_.path() / "latin.bin").string(), url("/latin")));

  const auto request = [&](std::string_view suffix) {
    return call("corvane_requests_getRequest", {{"id", id_of(suffix)}}).at("request");
  };
  const auto header = [](const Json& r, std::string_view name) {
    for (const auto& h : r.at("headers"))
      if (base::equals_ignore_ascii_case(h.at("name").get<std::string>(), name))
        return h.at("value").get<std::string>();
    return std::string();
  };
  const Json login = request("page=2");
  EXPECT_EQ(header(login, "authorization"), "[REDACTED]");
  EXPECT_EQ(header(login, "cookie"), "[REDACTED]");
  EXPECT_EQ(login.at("url").get<std::string>().find("q-789"), std::string::npos) << login.at("url");
  EXPECT_NE(login.at("url").get<std::string>().find("page=2"), std::string::npos);
  // A form body is written back in form encoding, marker included.
  EXPECT_EQ(request("/form").at("body").at("data"), "user=ann&password=%5BREDACTED%5D");
  EXPECT_EQ(request("/json").at("body").at("data"), R"({"password":"[REDACTED]","user":"ann"})");
  for (const auto& [suffix, secret] : {std::pair{"/json", "pw-json"}, {"/xml", "pw-xml"}}) {
    const Json body = request(suffix).at("body");
    EXPECT_EQ(body.at("redacted"), true) << suffix;
    EXPECT_EQ(body.at("data").get<std::string>().find(secret), std::string::npos) << body.dump();
    EXPECT_NE(body.at("data").get<std::string>().find("[REDACTED]"), std::string::npos) << body.dump();
  }
  for (const auto* suffix : {"/multi", "/five", "/latin"}) {
    const Json body = request(suffix).at("body");
    EXPECT_EQ(body.at("encoding"), "omitted") << suffix;
    EXPECT_FALSE(body.contains("data"));
  }
  // The store keeps what was captured.
  const auto stored = proxy_.state().traffic().get_request_details(id_of("/json"));
  ASSERT_TRUE(stored && stored->request.body);
  EXPECT_NE(models::as_text(*stored->request.body).find("pw-json"), std::string_view::npos);

  privacy(false);
  const Json plain = request("page=2");
  EXPECT_EQ(header(plain, "authorization"), "Bearer tok-123");
  EXPECT_EQ(header(plain, "cookie"), "session=sess-456");
  EXPECT_NE(plain.at("url").get<std::string>().find("q-789"), std::string::npos);
  EXPECT_EQ(request("/json").at("body").at("data"), R"({"user":"ann","password":"pw-json"})");
  EXPECT_EQ(request("/latin").at("body"), (Json{{"data", "Y2Fm6Q=="},
                                                {"encoding", "base64"},
                                                {"byteLength", 4},
                                                {"truncated", false},
                                                {"redacted", false}}));
  EXPECT_EQ(request("/five").at("body").at("byteLength"), 5'000'000);
}

TEST_F(TrafficSocketTest, TheBreakpointLoopPausesRewritesAndCancelsACurlRequest) {
  arm_request_breakpoint("*/bp/*");
  // Resolved with a header patch, a new URL and a binary body.
  auto resolved = std::async(std::launch::async, [&] {
    return curl("-i -H 'X-Old: 1' -H 'Content-Type: text/plain' --data 'original' " + url("/bp/first"));
  });
  const Json hit = await_hit();
  ASSERT_FALSE(hit.is_null());
  EXPECT_EQ(hit.size(), 5u) << hit.dump();
  EXPECT_GE(hit.at("expiresInMs").get<int64_t>(), 0);
  Json full = call("corvane_breakpoints_listPending");
  const Json& entry = full.at("pending")[0];
  EXPECT_EQ(entry.at("phase"), "request");
  EXPECT_EQ(entry.at("body").at("data"), "original");
  EXPECT_EQ(
      call("corvane_requests_getResponse", {{"id", entry.at("requestId")}}).at("error"),
      "Captured request '" + entry.at("requestId").get<std::string>() + "' does not have a response yet");

  const std::string bytes("\x00\x01\xFFsent as given", 16);
  const std::string encoded = base::base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  Json done = call("corvane_breakpoints_resolve", {{"hitId", hit.at("hitId")},
                                                   {"url", url("/bp/rewritten")},
                                                   {"setHeaders", {{{"name", "X-Added"}, {"value", "yes"}}}},
                                                   {"removeHeaders", {"x-old"}},
                                                   {"body", {{"data", encoded}, {"encoding", "base64"}}}});
  EXPECT_EQ(done.at("success"), true) << done.dump();
  EXPECT_EQ(done.at("modified"), true);
  EXPECT_EQ(done.at("delivered"), true);
  const std::string answer = resolved.get();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(bytes)) << answer;

  const auto heads = origin_.heads();
  ASSERT_FALSE(heads.empty());
  const auto& head = heads.back();
  EXPECT_TRUE(head.target.ends_with("/bp/rewritten")) << head.target;
  EXPECT_EQ(http::find_header(head.headers, "content-length"), std::optional<std::string_view>("16"));
  EXPECT_EQ(http::find_header(head.headers, "x-added"), std::optional<std::string_view>("yes"));
  EXPECT_FALSE(http::find_header(head.headers, "x-old"));
  EXPECT_FALSE(http::find_header(head.headers, "transfer-encoding"));

  EXPECT_EQ(call("corvane_breakpoints_resolve", {{"hitId", hit.at("hitId")}}).at("error"),
            "Breakpoint hit '" + hit.at("hitId").get<std::string>() +
                "' is not paused; it was already resolved or it timed out");

  // Cancelled: the client gets the 499.
  auto cancelled = std::async(std::launch::async, [&] { return curl("-i " + url("/bp/second")); });
  const Json second = await_hit();
  ASSERT_FALSE(second.is_null());
  Json aborted = call("corvane_breakpoints_cancel", {{"hitId", second.at("hitId")}});
  EXPECT_EQ(aborted.at("success"), true);
  EXPECT_EQ(aborted.at("continued"), false);
  const std::string refused = cancelled.get();
  EXPECT_NE(refused.find("HTTP/1.1 499"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("Request cancelled by breakpoint")) << refused;
}

}  // namespace
}  // namespace corvane::mcp
