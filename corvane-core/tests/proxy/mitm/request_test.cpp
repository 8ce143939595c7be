// One decrypted request of an intercepted tunnel, handed over as the serving layer does, through the
// rule steps to TLS origins of our own on 127.0.0.1 and back, with a real application state in a
// scratch data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "http/answers.h"
#include "models/block_rule.h"
#include "models/conditioning_rules.h"
#include "models/map_local.h"
#include "proxy/byte_stream.h"
#include "proxy/echo_origin.h"
#include "proxy/mitm/every_rule.h"
#include "proxy/mitm/log.h"
#include "proxy/mitm/request.h"
#include "proxy/origin_support.h"
#include "proxy/script_fakes.h"
#include "proxy/server/fd_budget.h"
#include "proxy/server/machinery.h"
#include "proxy/server/proxy_services.h"
#include "proxy/server/tasks.h"
#include "proxy/test_ca_upstream.h"
#include "proxy/test_util.h"
#include "proxy/upstream/log.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "state/recording_event_sink.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/traffic_store.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "support/tool_switches.h"

namespace corvane::proxy::mitm {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using corvane::testing::EchoOrigin;
using models::ToolName;

// Every byte value, and a header value in UTF-8 that a record shows as it came.
const std::string kBinaryBody = [] {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes + "\r\n\r\n" + bytes;
}();
const std::string kUtf8Name = "r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.pdf";

struct Served {
  std::uint16_t status = 0;  // 0: dropped with a ProxyServiceError
  HeaderList headers;
  std::string body;
  std::string error;
};

state::BreakpointAction resume() {
  state::BreakpointAction action;
  action.continue_request = true;
  return action;
}

using corvane::testing::eventually;

class MitmRequestTest : public ::testing::Test {
 protected:
  MitmRequestTest() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-mitm-request-{}-{}", ::getpid(), ++counter);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    state_ = state::AppState::create(dir_, options);
    state_->events().connect(window_);  // a window that shows breakpoint hits
    auto services = std::make_shared<ProxyServices>(*make_proxy_services(state_, process_os_lookup()));
    // The origins' certificates come from the test CA, which only these connections trust.
    testing::trust_only(*services->upstream, ca_.pem());
    services->script_runs = runs_;
    services_ = std::move(services);
  }
  ~MitmRequestTest() override {
    auto drained = asio::co_spawn(runtime_.io(),
                                  drain_then_abort(proxy::task_registry(*state_), std::chrono::seconds(5)),
                                  asio::use_future);
    drained.wait_for(std::chrono::seconds(6));
    proxy::connection_pool(*state_)->clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A request as the serving layer hands it over from an HTTP/1.1 connection inside the tunnel.
  ProxyRequest request(std::string method, std::string target, std::uint16_t port, std::string body = {},
                       HeaderList extra = {}) {
    ProxyRequest out;
    out.head.method = std::move(method);
    out.head.target = std::move(target);
    out.head.headers = {{"Host", fmt::format("localhost:{}", port)}};
    if (!body.empty()) out.head.headers.emplace_back("Content-Length", std::to_string(body.size()));
    for (auto& pair : extra) out.head.headers.push_back(std::move(pair));
    out.body = body.empty() ? http::empty_body() : http::full_body(std::move(body));
    return out;
  }

  asio::awaitable<Served> exchange(ProxyRequest request, std::uint16_t port) {
    auto result = co_await handle_https_request(std::move(request), services_, "localhost", port,
                                                tcp::endpoint(asio::ip::make_address("127.0.0.1"), 50000),
                                                client_info_);
    Served out;
    if (!result) {
      out.error = result.error().reason();
      co_return out;
    }
    out.status = result->status;
    out.headers = std::move(result->headers);
    if (result->body) out.body = co_await testing::drain(*result->body);
    co_return out;
  }

  Served serve(ProxyRequest request, std::uint16_t port) {
    return runtime_.run(exchange(std::move(request), port));
  }

  // Serves on the runtime while the test resolves the breakpoint hit it parks at.
  Served serve_through_breakpoint(ProxyRequest request, std::uint16_t port, state::BreakpointAction action) {
    auto future = asio::co_spawn(runtime_.io(), exchange(std::move(request), port), asio::use_future);
    std::vector<state::PendingBreakpointSnapshot> pending;
    EXPECT_TRUE(eventually([&] {
      pending = state_->breakpoints().pending();
      return !pending.empty();
    }));
    if (!pending.empty()) {
      action.hit_id = pending[0].hit.id;
      EXPECT_TRUE(state_->resolve_breakpoint(action));
    }
    return future.get();
  }

  models::RuleCommon common(std::string id, std::string pattern) {
    models::RuleCommon c;
    c.id = id;
    c.name = std::move(id);
    c.url_pattern = std::move(pattern);
    c.created_at = base::Timestamp::now();
    c.updated_at = c.created_at;
    return c;
  }
  void activate(const models::ScenarioRuleRefs& refs) {
    models::ScenarioToolStates tools;
    tools.map_local = tools.breakpoints = tools.block_list = true;
    tools.network_conditioning = tools.scripting = true;
    state_->rule_engine()->set_active_rule_refs(refs, tools);
    corvane::state::ToolSwitchesForTests::set(*state_, tools);
  }

  // An active request script on `pattern`, so that those requests' bodies are buffered before
  // they are sent (a body held whole can be sent again).
  void hold_request_bodies_under(const std::string& pattern) {
    models::ScriptRule script;
    script.common = common("script", pattern);
    script.script = "fn on_request(r) { r }";
    script.run_on_request = true;
    ASSERT_TRUE(state_->rule_engine()->add(script));
    models::ScenarioRuleRefs refs;
    refs.scripting = {"script"};
    activate(refs);
  }

  // The stored exchange of the one request whose URL is `url`.
  models::RequestDetails stored(std::string_view url) {
    std::optional<models::RequestDetails> found;
    EXPECT_TRUE(eventually([&] {
      for (const auto& summary : state_->traffic().get_all_summaries())
        if (summary.url == url) found = state_->traffic().get_request_details(summary.id);
      return found && found->response.has_value();
    })) << url;
    return found.value_or(models::RequestDetails{});
  }

  corvane::testing::TestCa ca_;
  corvane::testing::IssuedCert cert_ = ca_.issue({});
  corvane::testing::Runtime runtime_;
  std::filesystem::path dir_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<state::RecordingEventSink> window_ = std::make_shared<state::RecordingEventSink>();
  std::shared_ptr<testing::RecordingScriptRuns> runs_ = std::make_shared<testing::RecordingScriptRuns>();
  std::shared_ptr<const ProxyServices> services_;
  std::shared_ptr<const client_info::ClientInfo> client_info_ =
      std::make_shared<client_info::ClientInfo>(client_info::ClientInfo{"Curl", {}, {}, {}});
};

std::string value_of(const models::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (base::equals_ignore_ascii_case(n, name)) return v;
  return "<absent>";
}

TEST_F(MitmRequestTest, BodiesPassByteForByteUnderEveryRequestRuleAndRecordsNameTheClientUrl) {
  EchoOrigin origin({.cert = &cert_});
  const std::uint16_t port = origin.port();

  const std::string reversed(kBinaryBody.rbegin(), kBinaryBody.rend());
  testing::add_every_request_rule(*state_, *runs_, kBinaryBody, reversed);

  struct Case {
    std::string path;
    std::uint16_t status;
    std::string answer;                    // what the client reads
    std::optional<std::string> at_origin;  // the body the origin read; none: never asked
    std::vector<ToolName> request_tools;
    std::vector<ToolName> response_tools;
  };
  const Case cases[] = {
      {"/plain", 200, kBinaryBody, kBinaryBody, {}, {}},
      {"/block",
       403,
       "Request blocked by block list rule",
       std::nullopt,
       {ToolName::BlockList},
       {ToolName::BlockList}},
      {"/mocked", 200, kBinaryBody, std::nullopt, {}, {ToolName::MapLocal}},
      {"/pause", 200, kBinaryBody, kBinaryBody, {}, {}},
      {"/script", 200, reversed, reversed, {ToolName::Scripting}, {}},
      {"/slow",
       200,
       kBinaryBody,
       kBinaryBody,
       {ToolName::NetworkConditioning},
       {ToolName::NetworkConditioning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t heads_before = origin.heads().size();
    auto sent = request("POST", c.path + "?q=1", port, kBinaryBody, {{"X-File", kUtf8Name}});
    const Served served = c.path == "/pause" ? serve_through_breakpoint(std::move(sent), port, resume())
                                             : serve(std::move(sent), port);
    EXPECT_EQ(served.status, c.status) << served.error;
    EXPECT_TRUE(served.body == c.answer) << served.body.size();
    const auto heads = origin.heads();
    ASSERT_EQ(heads.size(), heads_before + (c.at_origin ? 1 : 0));
    if (c.at_origin) {
      // The origin got the path without the tunnel's port, and the UTF-8 value as the client sent it.
      EXPECT_EQ(heads.back().target, c.path + "?q=1");
      EXPECT_EQ(find_header(heads.back().headers, "x-file"), kUtf8Name);
      EXPECT_EQ(value_of(served.headers, "echo-x-file"), kUtf8Name);
    }

    const auto d = stored(fmt::format("https://localhost:{}{}?q=1", port, c.path));
    EXPECT_EQ(d.request.method, "POST");
    EXPECT_EQ(d.request.client, "Curl");
    EXPECT_EQ(value_of(d.request.headers, "x-file"), kUtf8Name);
    EXPECT_EQ(d.meta.request_tools, c.request_tools);
    EXPECT_EQ(d.response->response_tools, c.response_tools);
    if (c.at_origin) {
      EXPECT_EQ(d.response->status, 200);
      EXPECT_EQ(value_of(d.response->headers, "echo-x-file"), kUtf8Name);
      ASSERT_TRUE(d.meta.timing);
      EXPECT_TRUE(d.meta.timing->ttfb_ms && d.meta.timing->pool_wait_ms);
      EXPECT_EQ(d.meta.http_version, "HTTP/1.1");
      EXPECT_EQ(d.meta.remote_address.value_or("").ends_with(fmt::format(":{}", port)), true);
      EXPECT_TRUE(d.answered_by_origin);
    }
  }
}

TEST_F(MitmRequestTest, AStalePooledConnectionIsRetriedOnceForAnIdempotentRequestWithABodyToSendAgain) {
  ASSERT_NO_FATAL_FAILURE(hold_request_bodies_under("*/held*"));

  struct Case {
    std::string method;
    std::string path;  // "/held" has its body buffered for the script
    std::uint16_t status;
    int accepts;  // connections the origin saw in all, counting the one that warms the pool
  };
  // A streamed body that was already over can go again; one still streaming cannot.
  const Case cases[] = {
      {"GET", "/held/get", 200, 2},
      {"POST", "/held/post", 502, 1},
      {"GET", "/streamed", 200, 2},
      {"PUT", "/streamed", 502, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Every connection answers its first request and drops its second, as an origin that closed an
    // idle connection the pool still held.
    EchoOrigin fresh({.cert = &cert_, .drop_second_request = true});
    ASSERT_EQ(serve(request("GET", "/warm", fresh.port()), fresh.port()).status, 200);
    // The streamed answer gives its connection back once its capture has seen the end.
    const pool::PoolKey key{pool::PoolScheme::Https, "localhost", fresh.port(), state_->network_generation()};
    ASSERT_TRUE(eventually([&] { return proxy::connection_pool(*state_)->idle_http1_count(key) == 1; }));
    const Served served =
        serve(request(c.method, c.path, fresh.port(), c.method == "GET" ? "" : "posted"), fresh.port());
    EXPECT_EQ(served.status, c.status) << served.body;
    if (c.status == 502) {
      EXPECT_TRUE(served.body.starts_with("Request failed: ")) << served.body;
    }
    EXPECT_EQ(fresh.accepts(), c.accepts);
  }
}

// RFC 9113 8.7: a stream the origin refused, or one above a GOAWAY's last stream id, was never
// processed and goes again, on a fresh connection, whatever its method: up to the resend limit, as
// an origin that ends each connection after so many requests refuses what was queued past them.
TEST_F(MitmRequestTest, AnHttp2RequestTheOriginTurnedAwayUnprocessedGoesOnceMoreOnAFreshConnection) {
  using Refusal = corvane::testing::TestOrigin::Refusal;
  constexpr int kLimit = static_cast<int>(base::kUpstreamLimits.max_unprocessed_resend_count);
  ASSERT_NO_FATAL_FAILURE(hold_request_bodies_under("*/held*"));

  struct Case {
    std::string method;
    std::string path;  // "/held" has its body buffered for the script
    Refusal how;
    int refusals;
    std::uint16_t status;
    int accepts;
  };
  const Case cases[] = {
      {"GET", "/reset", Refusal::Reset, 1, 200, 2},
      {"GET", "/goaway", Refusal::GoAway, 1, 200, 2},
      {"POST", "/held/reset", Refusal::Reset, 1, 200, 2},
      // What the first attempt read of a streaming body is gone.
      {"POST", "/streamed", Refusal::Reset, 1, 502, 1},
      {"GET", "/again", Refusal::GoAway, 5, 200, 6},
      // Past the limit the refusal is the answer.
      {"GET", "/always", Refusal::Reset, kLimit + 1, 502, kLimit + 1},
      {"GET", "/always", Refusal::GoAway, kLimit + 1, 502, kLimit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.how == Refusal::Reset ? " reset" : " goaway"));
    corvane::testing::TestOrigin origin(corvane::testing::TestOrigin::Mode::TlsHttp2, &cert_);
    origin.refuse_streams(c.how, c.refusals);
    const std::string body = c.method == "POST" ? "posted" : "";
    const Served served = serve(request(c.method, c.path, origin.port(), body), origin.port());
    EXPECT_EQ(served.status, c.status) << served.body;
    if (c.status == 200)
      EXPECT_EQ(served.body, fmt::format("h2 {} {} authority=localhost:{} body={}", c.method, c.path,
                                         origin.port(), body.size()));
    else
      EXPECT_TRUE(served.body.starts_with("Request failed: ")) << served.body;
    EXPECT_EQ(origin.accepts(), c.accepts);
    EXPECT_EQ(origin.refused(), std::min(c.refusals, c.accepts));
  }
}

TEST_F(MitmRequestTest, ATargetWithoutAPathIsRecordedAsTheRootAndAnEmptyHostIsRefused) {
  EchoOrigin origin({.cert = &cert_});
  EXPECT_EQ(
      serve(request("GET", fmt::format("localhost:{}", origin.port()), origin.port()), origin.port()).status,
      200);
  EXPECT_EQ(stored(fmt::format("https://localhost:{}/", origin.port())).response->status, 200);

  auto result =
      runtime_.run(handle_https_request(request("GET", "/x", 1), services_, "", 443,
                                        tcp::endpoint(asio::ip::make_address("127.0.0.1"), 50000), nullptr));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(runtime_.run(testing::drain(*result->body)), "Invalid or empty hostname");
}

// The request's span (CONNECT host and port, method) leads each debug line of its exchange, the
// upstream acquisition's nested inside it; a request after it has a span of its own.
TEST_F(MitmRequestTest, TheRequestsSpanLeadsItsDebugLines) {
  EchoOrigin origin({.cert = &cert_});
  const std::uint16_t port = origin.port();
  corvane::testing::LogCapture mitm(logger(), spdlog::level::debug);
  corvane::testing::LogCapture upstream(upstream::logger(), spdlog::level::debug);
  ASSERT_EQ(serve(request("GET", "/spanned", port), port).status, 200);
  ASSERT_EQ(serve(request("POST", "/spanned", port, "posted"), port).status, 200);

  const auto span = [&](std::string_view method) {
    return fmt::format("proxy.mitm_request{{host=localhost port={} method={}}}", port, method);
  };
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(mitm.contains(spdlog::level::debug, span(method) + ": HTTPS " + method +
                                                        fmt::format(" https://localhost:{}/spanned", port)));
    EXPECT_EQ(mitm.find(spdlog::level::debug, span(method) + ": Exchange ").size(), 1u);
  }
  // The second request found the first one's connection in the pool.
  EXPECT_EQ(
      upstream.find(spdlog::level::debug, span("POST") + ":proxy.upstream.acquire{host=localhost").size(),
      1u);
  for (const auto& line : mitm.at(spdlog::level::debug))
    EXPECT_TRUE(line.starts_with("proxy.mitm_request{")) << line;
}

// The client's end of a handed-over connection, and the end the tunnel gets.
struct ClientPair {
  tcp::socket client;
  tcp::socket near;
};

ClientPair client_pair(asio::io_context& client_io, asio::io_context& runtime_io) {
  tcp::acceptor acceptor(runtime_io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  tcp::socket near(runtime_io);
  acceptor.accept(near);
  return {std::move(client), std::move(near)};
}

// An origin that restarted ended the pool's idle connection with close_notify, which a look at the
// socket would take for bytes waiting: the connection's driver reads it, the pool lets the
// connection go (the origin's shutdown then sees it closed), and the upgrade goes on a fresh one.
TEST_F(MitmRequestTest, AnUpgradeWhosePooledConnectionTheOriginEndedReachesItOnAFreshOne) {
  EchoOrigin origin({.cert = &cert_, .websocket = true, .shutdown_after_answer = true});
  const std::uint16_t port = origin.port();
  ASSERT_EQ(serve(request("GET", "/warm", port), port).status, 200);
  const pool::PoolKey key{pool::PoolScheme::Https, "localhost", port, state_->network_generation()};
  ASSERT_TRUE(eventually([&] { return origin.closes() == 1; }));
  EXPECT_EQ(proxy::connection_pool(*state_)->idle_http1_count(key), 0u);

  auto [sender, pending] = make_upgrade(runtime_.executor());
  auto upgrade = request("GET", "/ws", port, "",
                         {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"Sec-WebSocket-Version", "13"}});
  upgrade.upgrade = std::move(pending);
  const Served served = serve(std::move(upgrade), port);
  ASSERT_EQ(served.status, 101) << served.body;
  EXPECT_EQ(origin.accepts(), 2);

  asio::io_context client_io;
  auto [client, near] = client_pair(client_io, runtime_.io());
  sender.complete(UpgradedConnection{make_byte_stream(std::move(near)), {}});
  asio::write(client, asio::buffer(std::string("ping")));
  std::string echoed(4, '\0');
  asio::read(client, asio::buffer(echoed));
  EXPECT_EQ(echoed, "ping");
  client.close();
  EXPECT_TRUE(eventually([&] { return proxy::task_registry(*state_).count(ProxyTaskKind::Upgrade) == 0; }));
}

TEST_F(MitmRequestTest, AnOrigins101IsHandedToTheTunnelOverTlsAndAFullBudgetAnswers503) {
  EchoOrigin origin({.cert = &cert_, .websocket = true});
  const std::uint16_t port = origin.port();
  asio::io_context client_io;
  struct Case {
    std::string name;
    bool h2;  // an HTTP/2 extended CONNECT in place of an HTTP/1.1 Upgrade
  };
  for (const Case& c : {Case{"/ws", false}, Case{"/chat", true}}) {
    SCOPED_TRACE(c.name);
    auto [sender, pending] = make_upgrade(runtime_.executor());
    ProxyRequest upgrade;
    if (c.h2) {
      // As the HTTP/2 server hands it over: no Host, lower-case names, the client's own key.
      upgrade.head.method = "CONNECT";
      upgrade.head.target = c.name;
      upgrade.head.version = 20;
      upgrade.head.headers = {{"sec-websocket-version", "13"}, {"sec-websocket-key", "client-key"}};
      upgrade.body = http::empty_body();
      upgrade.extended_connect_protocol = "websocket";
    } else {
      upgrade = request("GET", c.name, port, "",
                        {{"Connection", "keep-alive, Upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                         {"Sec-WebSocket-Version", "13"}});
    }
    upgrade.upgrade = std::move(pending);
    const Served served = serve(std::move(upgrade), port);
    ASSERT_EQ(served.status, c.h2 ? 200 : 101) << served.body;
    EXPECT_EQ(value_of(served.headers, "upgrade"), c.h2 ? "<absent>" : "websocket");
    EXPECT_EQ(value_of(served.headers, "sec-websocket-accept"),
              c.h2 ? "<absent>" : "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

    // The origin was asked over HTTP/1.1 for an upgrade; an extended CONNECT became a GET with a
    // fresh key of its own.
    const auto head = origin.heads().back();
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, c.name);
    EXPECT_EQ(head.version, 11u);
    EXPECT_EQ(find_header(head.headers, "upgrade"), "websocket");
    if (c.h2) {
      EXPECT_EQ(find_header(head.headers, "sec-websocket-key").value_or("").size(), 24u);
      EXPECT_EQ(find_header(head.headers, "sec-websocket-version"), "13");
    }

    // The serving layer hands the client's connection over once the answer is written.
    auto [client, near] = client_pair(client_io, runtime_.io());
    sender.complete(UpgradedConnection{make_byte_stream(std::move(near)), {}});
    asio::write(client, asio::buffer(std::string("ping")));
    std::string echoed(4, '\0');
    asio::read(client, asio::buffer(echoed));
    EXPECT_EQ(echoed, "ping");
    EXPECT_EQ(proxy::task_registry(*state_).count(ProxyTaskKind::Upgrade), 1u);

    const auto d = stored(fmt::format("https://localhost:{}{}", port, c.name));
    EXPECT_EQ(d.request.method, c.h2 ? "CONNECT" : "GET");
    EXPECT_EQ(value_of(d.request.headers, "upgrade"), "websocket");
    EXPECT_EQ(d.response->status, c.h2 ? 200 : 101);
    EXPECT_EQ(d.meta.http_version, "HTTP/1.1");
    client.close();
    EXPECT_TRUE(eventually([&] { return proxy::task_registry(*state_).count(ProxyTaskKind::Upgrade) == 0; }));
  }

  // Every slot held: the 101 is refused for the client, recorded as 503 without headers, and the
  // client's connection stays its own.
  std::vector<TunnelSlot> held;
  const auto& budget = proxy::tunnel_budget(*state_);
  while (auto slot = budget->try_acquire()) held.push_back(std::move(*slot));
  auto [sender, pending] = make_upgrade(runtime_.executor());
  auto refused_request =
      request("GET", "/full", port, "", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  refused_request.upgrade = std::move(pending);
  const Served refused = serve(std::move(refused_request), port);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            fmt::format("Proxy tunnel limit reached ({} concurrent tunnels)", budget->capacity()));
  const auto d = stored(fmt::format("https://localhost:{}/full", port));
  EXPECT_EQ(d.response->status, 503);
  EXPECT_TRUE(d.response->headers.empty());
  EXPECT_EQ(proxy::task_registry(*state_).count(ProxyTaskKind::Upgrade), 0u);
  EXPECT_EQ(budget->in_flight(), held.size());
}

}  // namespace
}  // namespace corvane::proxy::mitm
