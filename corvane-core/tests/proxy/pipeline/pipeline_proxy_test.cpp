// The pipeline steps as a user meets them: rules armed in the application state, the proxy on
// 127.0.0.1, origins of our own, and real clients (curl, raw sockets) on the other side.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "proxy/echo_origin.h"
#include "proxy/origin_support.h"
#include "proxy/pipeline/passthrough.h"
#include "proxy/running_proxy.h"
#include "proxy/script_fakes.h"
#include "proxy/server/fd_budget.h"
#include "proxy/server/machinery.h"
#include "proxy/server/tasks.h"
#include "proxy/test_origins.h"
#include "rules/engine.h"
#include "state/hosts/passthrough.h"
#include "state/recording_event_sink.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/traffic_store.h"
#include "support/eventually.h"
#include "support/tool_switches.h"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using models::RequestStatus;
using models::ToolName;
using testing::CannedOrigin;
using testing::EchoServer;

constexpr std::string_view kLimitText = "Proxy tunnel limit reached ({} concurrent tunnels)";

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

using corvane::testing::eventually;

class PipelineProxyTest : public ::testing::Test {
 protected:
  PipelineProxyTest() { state_->events().connect(window_); }

  std::string curl(const std::string& args) { return running_.curl(args); }
  // One request head on a new connection, closed after the answer.
  std::string raw(std::string head) { return running_.request(std::move(head)); }
  std::string origin_url(std::string_view path) { return origin_.url(path); }

  models::RuleCommon common(std::string id, std::string pattern) {
    models::RuleCommon c;
    c.id = id;
    c.name = std::move(id);
    c.url_pattern = std::move(pattern);
    c.created_at = base::Timestamp::now();
    c.updated_at = c.created_at;
    return c;
  }
  // Makes exactly these rules the active ones, with every tool on but those listed as off.
  void activate(const models::ScenarioRuleRefs& refs, models::ScenarioToolStates tools) {
    state_->rule_engine()->set_active_rule_refs(refs, tools);
    corvane::state::ToolSwitchesForTests::set(*state_, tools);
  }
  static models::ScenarioToolStates all_tools() {
    models::ScenarioToolStates tools;
    tools.map_local = tools.breakpoints = tools.block_list = true;
    tools.network_conditioning = tools.scripting = true;
    return tools;
  }

  // The stored exchange whose URL holds `part`, once `ready` says it is complete.
  models::RequestDetails exchange(
      std::string_view part, const std::function<bool(const models::RequestDetails&)>& ready = [](auto& d) {
        return d.response.has_value() || d.request.status != RequestStatus::Pending;
      }) {
    std::optional<models::RequestDetails> found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& summary : state_->traffic().get_all_summaries()) {
        if (summary.url.find(part) == std::string::npos) continue;
        found = state_->traffic().get_request_details(summary.id);
        return found && ready(*found);
      }
      return false;
    })) << part;
    return found.value_or(models::RequestDetails{});
  }

  // One active breakpoint rule.
  void arm_breakpoint(std::string pattern, bool requests, bool responses) {
    models::BreakpointRule rule;
    rule.common = common("pause", std::move(pattern));
    rule.break_request = requests;
    rule.break_response = responses;
    ASSERT_TRUE(state_->rule_engine()->add(rule));
    models::ScenarioRuleRefs refs;
    refs.breakpoints = {"pause"};
    activate(refs, all_tools());
  }

  // Runs `send` on a client thread until it parks at a breakpoint, then resolves the hit.
  std::string through_breakpoint(const std::function<std::string()>& send,
                                 models::BreakpointAction decision) {
    std::string answer;
    std::thread client([&] { answer = send(); });
    std::vector<state::PendingBreakpointSnapshot> pending;
    EXPECT_TRUE(eventually([&] {
      pending = state_->breakpoints().pending();
      return !pending.empty();
    }));
    if (!pending.empty()) {
      decision.hit_id = pending[0].hit.id;
      EXPECT_TRUE(state_->resolve_breakpoint(decision));
    }
    client.join();
    return answer;
  }

  std::string get(std::string_view path) {
    return raw(
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", origin_url(path), origin_.port()));
  }

  std::shared_ptr<testing::RecordingScriptRuns> runs_ = std::make_shared<testing::RecordingScriptRuns>();
  std::shared_ptr<state::RecordingEventSink> window_ =
      std::make_shared<state::RecordingEventSink>();  // shows hits
  asio::io_context client_io_;
  corvane::testing::TestOrigin origin_{corvane::testing::TestOrigin::Mode::Plain};
  test::RunningProxy running_{runs_};
  const std::shared_ptr<state::AppState>& state_ = running_.shared_state();
  const tcp::endpoint proxy_ = running_.endpoint();
};

TEST_F(PipelineProxyTest, BlockRulesAnswer403OrCloseTheConnectionForPlainRequestsAndTunnels) {
  struct Case {
    models::BlockAction action;
    bool connect;
    std::string answer_start;  // empty: closed without a byte
  };
  const Case cases[] = {
      {{}, false, "HTTP/1.1 403 Forbidden\r\n"},
      {{models::BlockAction::CloseConnection{}}, false, ""},
      {{}, true, "HTTP/1.1 403 Forbidden\r\n"},
      {{models::BlockAction::CloseConnection{}}, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string id = fmt::format("block-{}", ++n);
    models::BlockRule rule;
    rule.common = common(id, "*127.0.0.1*");
    rule.action = c.action;
    ASSERT_TRUE(state_->rule_engine()->add(rule));
    models::ScenarioRuleRefs refs;
    refs.block_list = {id};
    activate(refs, all_tools());

    const std::string path = fmt::format("/blocked/{}", n);
    const std::string answer =
        c.connect ? raw(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\n", origin_.port()))
                  : get(path);
    if (c.answer_start.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
      EXPECT_EQ(body_of(answer), "Request blocked by block list rule");
    }
    const auto d = exchange(c.connect ? fmt::format("https://127.0.0.1:{}", origin_.port()) : path,
                            [](auto& d) { return d.request.status == RequestStatus::Blocked; });
    EXPECT_EQ(d.meta.request_tools, std::vector<ToolName>{ToolName::BlockList});
    EXPECT_EQ(d.response.has_value(), !c.answer_start.empty());
    state_->traffic().clear_requests();
  }
  EXPECT_EQ(origin_.accepts(), 0);
}

TEST_F(PipelineProxyTest, ContainmentRefusesWhatTheUserDidNotAllowBeforeAnyOriginIsReached) {
  struct Case {
    state::PassthroughMode mode;
    std::vector<std::string> allow;
    bool connect;
    std::string text;  // empty: let through
  };
  const Case cases[] = {
      {state::PassthroughMode::DenyAll, {}, false, pipeline::kDenyAllText},
      {state::PassthroughMode::DenyUnmatched, {}, false, pipeline::kDenyUnmatchedMapLocalOffText},
      {state::PassthroughMode::DenyUnmatched, {}, true, "is not TLS-intercepted"},
      {state::PassthroughMode::DenyAll, {"127.0.0.1"}, false, ""},
  };
  auto tools = all_tools();
  tools.map_local = false;
  activate({}, tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(state_->passthrough().set_passthrough_policy(c.mode, c.allow));
    const std::string answer =
        c.connect ? raw(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\n", origin_.port()))
                  : get("/contained");
    if (c.text.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      continue;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
    EXPECT_NE(
        answer.find(
            c.connect ? "x-corvane-passthrough: denyUnmatched\r\n"
                      : fmt::format("x-corvane-passthrough: {}\r\n",
                                    c.mode == state::PassthroughMode::DenyAll ? "denyAll" : "denyUnmatched")),
        std::string::npos)
        << answer;
    EXPECT_NE(body_of(answer).find(c.text), std::string::npos) << answer;
  }
  EXPECT_EQ(origin_.accepts(), 1);
}

TEST_F(PipelineProxyTest, MapLocalAnswersFromTheRuleAndTheOriginIsNeverAsked) {
  models::MapLocalRule rule;
  rule.common = common("local", "*/api/*");
  rule.source_type = models::MapLocalSourceType::Inline;
  rule.body = R"({"mocked":true})";
  ASSERT_TRUE(state_->rule_engine()->add(rule));
  models::ScenarioRuleRefs refs;
  refs.map_local = {"local"};
  activate(refs, all_tools());
  // Even deny-unmatched lets an answer from a rule through.
  ASSERT_TRUE(state_->passthrough().set_passthrough_policy(state::PassthroughMode::DenyUnmatched, {}));

  EXPECT_EQ(curl(fmt::format("--data-binary posted {}", origin_url("/api/items"))), R"({"mocked":true})");
  const auto d = exchange("/api/items");
  EXPECT_EQ(d.request.body, testing::bytes_of("posted"));  // collected for the rule
  EXPECT_EQ(d.response->response_tools, std::vector<ToolName>{ToolName::MapLocal});
  ASSERT_TRUE(d.meta.answering_rule);
  EXPECT_EQ(d.meta.answering_rule->id, "local");
  EXPECT_TRUE(get("/other").starts_with("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_EQ(origin_.accepts(), 0);
}

TEST_F(PipelineProxyTest, ARequestBreakpointResumedThroughTheStateSendsTheEditOrAnswers499) {
  arm_breakpoint("*/bp*", true, false);

  models::BreakpointAction edit;
  edit.continue_request = true;
  edit.url = origin_url("/edited?by=user");
  edit.headers = {{"host", fmt::format("127.0.0.1:{}", origin_.port())}, {"x-edited", "1"}};
  const auto resumed = through_breakpoint([&] { return get("/bp/1"); }, edit);
  EXPECT_TRUE(resumed.starts_with("HTTP/1.1 200 OK\r\n")) << resumed;
  EXPECT_TRUE(body_of(resumed).starts_with("h1 GET /edited?by=user ")) << resumed;
  // The plain listener records no spelling: the origin reads the edited name Title-Case.
  EXPECT_NE(body_of(resumed).find("X-Edited,"), std::string::npos) << resumed;
  const auto d = exchange("/edited");
  EXPECT_EQ(d.meta.request_tools, std::vector<ToolName>{ToolName::Breakpoint});
  EXPECT_EQ(d.response->status, 200);
  EXPECT_FALSE(state_->get_tracked_response_breakpoint_rule(d.request.id));

  models::BreakpointAction cancel;
  const auto cancelled = through_breakpoint([&] { return get("/bp/2"); }, cancel);
  EXPECT_TRUE(cancelled.starts_with("HTTP/1.1 499 ")) << cancelled;
  EXPECT_EQ(body_of(cancelled), "Request cancelled by breakpoint");
  EXPECT_EQ(exchange("/bp/2").response->status, 499);
  EXPECT_EQ(origin_.accepts(), 1);
}

TEST_F(PipelineProxyTest, AResponseBreakpointEditReachesTheClientWithItsOwnLength) {
  arm_breakpoint("*/rbp*", false, true);

  struct Case {
    std::uint16_t status;
    std::string expected_line;  // an interim status is not taken
  };
  const Case cases[] = {{201, "HTTP/1.1 201 Created\r\n"}, {101, "HTTP/1.1 200 OK\r\n"}};
  for (const auto& c : cases) {
    models::BreakpointAction edit;
    edit.continue_request = true;
    edit.status_code = c.status;
    edit.body = models::Bytes{'e', 'd', 'i', 't', 'e', 'd', '!'};
    const auto answer = through_breakpoint([&] { return get(fmt::format("/rbp/{}", c.status)); }, edit);
    EXPECT_TRUE(answer.starts_with(c.expected_line)) << answer;
    EXPECT_NE(answer.find("content-length: 7\r\n"), std::string::npos) << answer;
    EXPECT_EQ(body_of(answer), "edited!");
    const auto d = exchange(fmt::format("/rbp/{}", c.status));
    EXPECT_EQ(d.response->body, edit.body);
    EXPECT_EQ(d.response->response_tools, std::vector<ToolName>{ToolName::Breakpoint});
  }
}

TEST_F(PipelineProxyTest, ScriptsRewriteTheRequestAndTheAnswerAndFramingFollowsTheEdits) {
  models::ScriptRule rule;
  rule.common = common("script", "*/scripted*");
  rule.script = "fn on_request(r) { r }\nfn on_response(r) { r }";
  rule.run_on_request = rule.run_on_response = true;
  ASSERT_TRUE(state_->rule_engine()->add(rule));
  models::ScenarioRuleRefs refs;
  refs.scripting = {"script"};
  activate(refs, all_tools());
  script::RequestScriptOutput request;
  request.headers = script::HeaderList{{"host", fmt::format("127.0.0.1:{}", origin_.port())},
                                       {"transfer-encoding", "chunked"},
                                       {"x-script", "1"}};
  request.body = testing::bytes_of("wxyz");
  runs_->answers["script"].request = request;
  script::ResponseScriptOutput response;
  response.status = 203;
  response.body = testing::bytes_of("scripted");
  runs_->answers["script"].response = response;
  runs_->sync();

  const auto answer = curl(
      fmt::format("-i -H 'Transfer-Encoding: chunked' --data-binary abcdef {}", origin_url("/scripted")));
  runs_->sync();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 203 ")) << answer;
  EXPECT_NE(answer.find("content-length: 8\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nscripted")) << answer;
  // The script saw the chunked body as the client sent it and its own body went out framed by length.
  ASSERT_EQ(runs_->calls.size(), 2u);
  EXPECT_EQ(runs_->calls[0].body, "abcdef");
  EXPECT_TRUE(runs_->calls[1].body->starts_with("h1 POST /scripted ")) << *runs_->calls[1].body;
  EXPECT_TRUE(runs_->calls[1].body->ends_with("body=4")) << *runs_->calls[1].body;
  EXPECT_EQ(runs_->calls[1].body->find("Transfer-Encoding"), std::string::npos);
  EXPECT_NE(runs_->calls[1].body->find("X-Script,"), std::string::npos);
  const auto d = exchange("/scripted");
  EXPECT_EQ(d.meta.request_tools, std::vector<ToolName>{ToolName::Scripting});
  EXPECT_EQ(d.response->response_tools, std::vector<ToolName>{ToolName::Scripting});
  EXPECT_EQ(d.response->body, testing::bytes_of("scripted"));

  // An interim status from a script is refused; the origin's stands.
  response.status = 101;
  runs_->answers["script"].response = response;
  EXPECT_TRUE(raw(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", origin_url("/scripted/2")))
                  .starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(PipelineProxyTest, AStreamedAnswerArrivesWholeWhileOnlyABoundedCopyIsKept) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case c : {Case{65536, true}, Case{12 << 20, false}}) {
    SCOPED_TRACE(c.size);
    CannedOrigin origin(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", c.size, std::string(c.size, 'z')));
    const std::string url = fmt::format("http://127.0.0.1:{}/big", origin.port());
    const auto answer = raw(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", url));
    EXPECT_EQ(body_of(answer).size(), c.size);
    const auto d = exchange(url);
    ASSERT_TRUE(d.response);
    EXPECT_EQ(d.response->body.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(d.response->body->size(), c.size);
    }
    EXPECT_EQ(d.response_body_size, c.size);
    ASSERT_TRUE(d.meta.timing);
    EXPECT_TRUE(d.meta.timing->response_download_ms);
    EXPECT_TRUE(d.meta.timing->ttfb_ms);
    EXPECT_TRUE(d.meta.timing->pool_wait_ms);
  }
}

TEST_F(PipelineProxyTest, ATeedRequestBodyIsStoredAfterItWasStreamedToTheOrigin) {
  const auto answer = curl(fmt::format("--data-binary streamed-body {}", origin_url("/upload")));
  EXPECT_TRUE(answer.ends_with("body=13")) << answer;
  const auto d = exchange("/upload", [](auto& d) { return d.request.body.has_value() && d.response; });
  EXPECT_EQ(d.request.body, testing::bytes_of("streamed-body"));
  ASSERT_TRUE(d.meta.timing);
  EXPECT_TRUE(d.meta.timing->request_upload_ms);
}

TEST_F(PipelineProxyTest, AnUpgradeIsPassedThroughAndItsTunnelCarriesBytesBothWays) {
  CannedOrigin origin("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                      true);
  auto socket = test::connect_blocking(client_io_, proxy_);
  asio::write(socket, asio::buffer(fmt::format("GET http://127.0.0.1:{}/ws HTTP/1.1\r\nHost: x\r\n"
                                               "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                                               origin.port())));
  std::string buffer;
  asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n");
  EXPECT_TRUE(buffer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << buffer;
  EXPECT_NE(buffer.find("upgrade: websocket\r\n"), std::string::npos) << buffer;
  buffer.erase(0, buffer.find("\r\n\r\n") + 4);
  asio::write(socket, asio::buffer(std::string("ping")));
  while (buffer.size() < 4) {
    char chunk[16];
    buffer.append(chunk, socket.read_some(asio::buffer(chunk)));
  }
  EXPECT_EQ(buffer, "ping");
  EXPECT_EQ(proxy::task_registry(*state_).count(ProxyTaskKind::Upgrade), 1u);
  const auto d = exchange("/ws");
  EXPECT_EQ(d.response->status, 101);
  EXPECT_FALSE(d.response->body && !d.response->body->empty());
}

TEST_F(PipelineProxyTest, WithEveryTunnelSlotHeldTunnelsAndUpgradesAreRefusedWithTheLimitText) {
  CannedOrigin origin("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
                      true);
  std::vector<TunnelSlot> held;
  while (auto slot = proxy::tunnel_budget(*state_)->try_acquire()) held.push_back(std::move(*slot));
  const std::string text = fmt::format(fmt::runtime(kLimitText), proxy::tunnel_budget(*state_)->capacity());

  EchoServer echo;
  const auto tunnel = raw(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: x\r\n\r\n", echo.port()));
  EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << tunnel;
  EXPECT_EQ(body_of(tunnel), text);
  const auto refused = exchange(fmt::format("https://127.0.0.1:{}", echo.port()));
  EXPECT_EQ(refused.request.status, RequestStatus::Failed);

  const auto upgrade = raw(fmt::format(
      "GET http://127.0.0.1:{}/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
      origin.port()));
  EXPECT_TRUE(upgrade.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << upgrade;
  EXPECT_EQ(body_of(upgrade), text);
  EXPECT_EQ(exchange("/ws").response->status, 503);
  EXPECT_EQ(proxy::task_registry(*state_).count(ProxyTaskKind::Upgrade), 0u);
  EXPECT_EQ(proxy::tunnel_budget(*state_)->in_flight(), held.size());
}

TEST_F(PipelineProxyTest, ExchangesThatFailAfterTheyWereRecordedAreStoredFailedWithTheAnswerSent) {
  // A streamed request body that ends short never reaches the origin as a whole message.
  {
    auto socket = test::connect_blocking(client_io_, proxy_);
    asio::write(socket, asio::buffer(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                                                 "Connection: close\r\n\r\n0123456789",
                                                 origin_url("/short"))));
    socket.shutdown(tcp::socket::shutdown_send);
    const auto answer = test::read_to_end(socket).first;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    EXPECT_TRUE(body_of(answer).starts_with("Request failed: ")) << answer;
    const auto d = exchange("/short");
    EXPECT_EQ(d.request.status, RequestStatus::Failed);
    EXPECT_EQ(d.response->status, 502);
  }
  // An origin nobody answers at.
  {
    tcp::acceptor closed(client_io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    const auto answer = raw(fmt::format("GET http://127.0.0.1:{}/gone HTTP/1.1\r\nHost: x\r\n\r\n", port));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    const auto d = exchange("/gone");
    EXPECT_EQ(d.request.status, RequestStatus::Failed);
    EXPECT_EQ(d.response->status, 502);
    EXPECT_EQ(std::string(d.response->body->begin(), d.response->body->end()), body_of(answer));
  }
}

TEST_F(PipelineProxyTest, NetworkConditioningTagsBothSidesOfTheExchange) {
  models::ThrottleRule rule;
  rule.common = common("slow", "*/slow*");
  rule.request_delay_ms = 1;
  rule.response_delay_ms = 1;
  ASSERT_TRUE(state_->rule_engine()->add(rule));
  models::ScenarioRuleRefs refs;
  refs.network_conditioning = {"slow"};
  activate(refs, all_tools());
  EXPECT_TRUE(get("/slow").starts_with("HTTP/1.1 200 OK\r\n"));
  const auto d = exchange("/slow");
  EXPECT_EQ(d.meta.request_tools, std::vector<ToolName>{ToolName::NetworkConditioning});
  EXPECT_EQ(d.response->response_tools, std::vector<ToolName>{ToolName::NetworkConditioning});
}

TEST_F(PipelineProxyTest, HeaderValuesBeyondVisibleAsciiReachTheOriginAndTheClientAsSent) {
  corvane::testing::EchoOrigin origin({});
  // A UTF-8 file name and a Latin-1 cookie.
  const std::string file = "r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.pdf";
  const std::string cookie = "name=Ren\xE9";
  const std::string answer = raw(
      fmt::format("GET http://127.0.0.1:{}/utf8 HTTP/1.1\r\nHost: x\r\nX-File: {}\r\nX-Cookie: {}\r\n\r\n",
                  origin.port(), file, cookie));
  EXPECT_NE(answer.find("echo-x-file: " + file + "\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("echo-x-cookie: " + cookie + "\r\n"), std::string::npos) << answer;
  const auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(find_header(heads[0].headers, "x-file"), file);
  EXPECT_EQ(find_header(heads[0].headers, "x-cookie"), cookie);
  // The record shows them as text: UTF-8 as it came, a Latin-1 byte as U+FFFD.
  const auto d = exchange("/utf8");
  EXPECT_EQ(find_header(d.request.headers, "x-file"), file);
  EXPECT_EQ(find_header(d.request.headers, "x-cookie"), "name=Ren\xEF\xBF\xBD");
  EXPECT_EQ(find_header(d.response->headers, "echo-x-file"), file);
}

}  // namespace
}  // namespace corvane::proxy
