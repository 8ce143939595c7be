// A plain request whose URL the user edits to https goes out over TLS to the edited origin, as the
// edited URL says; sent in clear text to a TLS port it would only ever get a failed handshake.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "certs/test_ca_support.h"
#include "models/conditioning_rules.h"
#include "proxy/origin_support.h"
#include "proxy/running_proxy.h"
#include "proxy/test_ca_upstream.h"
#include "rules/engine.h"
#include "state/recording_event_sink.h"
#include "state/traffic/breakpoints.h"
#include "state/traffic/traffic_store.h"
#include "support/eventually.h"
#include "support/tool_switches.h"

namespace corvane::proxy {
namespace {

using corvane::testing::eventually;
using corvane::testing::TestOrigin;

TEST(EditedTarget, AnUrlEditedToHttpsIsSentOverTlsToTheEditedOrigin) {
  corvane::testing::TestCa ca;
  const auto cert = ca.issue({.san = "IP:127.0.0.1"});
  TestOrigin plain(TestOrigin::Mode::Plain);
  TestOrigin tls(TestOrigin::Mode::TlsHttp1, &cert);
  test::RunningProxy running(nullptr, [&](const std::shared_ptr<const ProxyServices>& services) {
    testing::trust_only(*services->upstream, ca.pem());
    return std::shared_ptr<Interception>();
  });
  auto& state = running.state();
  state.events().connect(std::make_shared<state::RecordingEventSink>());  // a window shows the hit

  models::BreakpointRule rule;
  rule.common.id = rule.common.name = "pause";
  rule.common.url_pattern = "*/to-tls*";
  rule.common.created_at = rule.common.updated_at = base::Timestamp::now();
  rule.break_request = true;
  ASSERT_TRUE(state.rule_engine()->add(rule));
  models::ScenarioRuleRefs refs;
  refs.breakpoints = {"pause"};
  models::ScenarioToolStates tools;
  tools.breakpoints = true;
  state.rule_engine()->set_active_rule_refs(refs, tools);
  corvane::state::ToolSwitchesForTests::set(state, tools);

  std::string answer;
  std::thread client([&] {
    answer = running.request(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                                         plain.url("/to-tls"), plain.port()));
  });
  std::vector<state::PendingBreakpointSnapshot> pending;
  EXPECT_TRUE(eventually([&] {
    pending = state.breakpoints().pending();
    return !pending.empty();
  }));
  if (!pending.empty()) {
    models::BreakpointAction edit;
    edit.hit_id = pending[0].hit.id;
    edit.continue_request = true;
    edit.url = fmt::format("https://127.0.0.1:{}/over-tls?q=1", tls.port());
    EXPECT_TRUE(state.resolve_breakpoint(edit));
  }
  client.join();

  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with("h1 GET /over-tls?q=1 ")) << answer;
  EXPECT_EQ(tls.accepts(), 1);
  EXPECT_EQ(plain.accepts(), 0);
}

}  // namespace
}  // namespace corvane::proxy
