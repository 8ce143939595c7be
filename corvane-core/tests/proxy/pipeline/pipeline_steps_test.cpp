// The pipeline steps against a real AppState on a temporary data directory: what each step answers
// the client, byte for byte, and what it leaves in the traffic store.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "http/answers.h"
#include "models/block_rule.h"
#include "models/map_local.h"
#include "proxy/pipeline/block_rules.h"
#include "proxy/pipeline/context.h"
#include "proxy/pipeline/map_local.h"
#include "proxy/pipeline/passthrough.h"
#include "proxy/pipeline/request_body_tee.h"
#include "proxy/pipeline/streaming_response.h"
#include "proxy/pipeline/upgrade_response.h"
#include "proxy/script_fakes.h"
#include "proxy/server/machinery.h"
#include "proxy/server/tasks.h"
#include "proxy/test_support.h"
#include "proxy/test_util.h"
#include "proxy/tunnels/upgrade.h"
#include "proxy/upstream/pool.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/app_state_fields.h"
#include "state/app_state_options.h"
#include "state/hosts/passthrough.h"
#include "state/traffic/traffic_store.h"
#include "support/tool_switches.h"

namespace corvane::proxy::pipeline {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::RequestStatus;
using models::ToolName;

// One definition for every test of the program: a unity batch may hold several of them.
using testing::bytes_of;

// Names one block rule and leaves the other reference lists as default-constructed, so activating
// the result brings no Map Local rule into play.
models::ScenarioRuleRefs block_refs(std::string id) {
  models::ScenarioRuleRefs refs;
  refs.block_list = {std::move(id)};
  return refs;
}
models::ScenarioRuleRefs map_local_refs(std::string id) {
  models::ScenarioRuleRefs refs;
  refs.map_local = {std::move(id)};
  return refs;
}
// Sets one switch; the others keep whatever ScenarioToolStates defaults to. Passing false gives
// the case where a rule is active but its tool is off.
models::ScenarioToolStates block_tool(bool on) {
  models::ScenarioToolStates tools;
  tools.block_list = on;
  return tools;
}
models::ScenarioToolStates map_local_tool(bool on) {
  models::ScenarioToolStates tools;
  tools.map_local = on;
  return tools;
}

// Gives each test its own data directory and AppState. Members are destroyed in reverse order of
// declaration, so the pool, which the state gets as a raw pointer, and the runtime whose executor
// it uses must stay declared above the state.
class PipelineStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has to
    // be a writable string, and dir is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "corvane-steps-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    state::AppStateOptions options;
    options.executor = runtime.executor();
    options.pool = pool.get();
    state = state::AppState::create(dir, options);
    // The state does not build its rule engine yet.
    if (!state->rule_engine()) state->fields().rule_engine = rules::RuleEngine::create();
  }
  void TearDown() override {
    // Background saves hold the state's files and fields: let them end before the state goes.
    pool->join();
    // The state goes before its directory is deleted, so nothing it still has open or writes on
    // its way out loses the files under it.
    state.reset();
    // With an error_code, remove_all reports a failed removal instead of throwing, so a leftover
    // directory cannot fail a test that has passed.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Stores a new pending request, as the handler does before the steps run.
  models::HttpRequest record(std::string url, std::string method = "GET") {
    // The returned request is a copy taken at the pending stage. What a step changes later shows
    // up only in the store, so tests read the outcome back with stored(r.id).
    models::HttpRequest r;
    r.id = state->traffic().next_request_id();
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {{"host", "example.org"}};
    r.timestamp = base::Timestamp::now();
    state->traffic().emit_request(r);
    return r;
  }
  // Reads a snapshot of the record. An unknown id is a non-fatal failure and yields empty details,
  // so the test runs on; a test that needs the response has to assert it before looking inside.
  models::RequestDetails stored(const std::string& id) {
    auto details = state->traffic().get_request_details(id);
    EXPECT_TRUE(details.has_value()) << id;
    return details.value_or(models::RequestDetails{});
  }
  // Drains the body on the runtime, which uses it up, so call this once per answer.
  std::string text_of(Response& r) { return runtime.run(testing::drain(*r.body)); }

  // Activates the given rules with only the named tools switched on.
  void activate(models::ScenarioRuleRefs refs, models::ScenarioToolStates tools) {
    // The active rules live in the engine and the tool switches in the state. Both get the same
    // tool states, since a step may consult either and a mismatch would test a mixture that no
    // test here asks for.
    state->rule_engine()->set_active_rule_refs(refs, tools);
    corvane::state::ToolSwitchesForTests::set(*state, tools);
  }

  void add(std::string id, models::BlockAction action) {
    // The id doubles as the name, and the pattern matches every URL the block tests record. The
    // assertion leaves only this helper when it fails: the test itself carries on without the
    // rule.
    models::BlockRule rule;
    rule.common.id = id;
    rule.common.name = id;
    rule.common.url_pattern = "*example.org*";
    rule.action = std::move(action);
    ASSERT_TRUE(state->rule_engine()->add(rule));
  }
  // operator[] makes a fresh entry for a rule that has none, so a rule that was never hit needs no
  // separate case.
  uint64_t block_hits(const std::string& id) {
    return state->rule_engine()->hit_stats(models::RuleKind::BlockList)[id].hits;
  }

  // Not a coroutine itself: context() is built on the calling thread, and the check starts only
  // when the returned awaitable is run. The request is passed by reference and must outlive that
  // run.
  asio::awaitable<BlockOutcome> block(const models::HttpRequest& r) {
    return check_block_rules(rules::ClientContext{}, context(), r, r.url, r.method);
  }

  // One worker thread, and the first member, so it is destroyed last. TearDown joins it while the
  // state still exists.
  std::shared_ptr<base::ThreadBlockingPool> pool = std::make_shared<base::ThreadBlockingPool>(1);
  // The single thread matters: settle() relies on handlers running one after another in the order
  // they were posted.
  test::Runtime runtime{1};
  test::LogCapture log;
  fs::path dir;
  std::shared_ptr<state::AppState> state;
  // What the steps see of the state, made on first use.
  AppStateContext& context() {
    if (!context_) context_.emplace(*state);
    return *context_;
  }
  // Empty until context() is first called, because the state it wraps is made in SetUp and does
  // not exist when the fixture is constructed.
  std::optional<AppStateContext> context_;
};

// --- block rules ---

TEST_F(PipelineStepsTest, BlockListOffLetsAMatchingRequestPassUncounted) {
  add("b1", {});
  // The rule is stored, active and matches the URL; only the switch is off. A pass can therefore
  // come from nothing but the switch.
  activate(block_refs("b1"), block_tool(false));
  auto r = record("http://example.org/a");
  auto outcome = runtime.run(block(r));
  // The outcome has two layers. The outer one is false when the connection is to be dropped; the
  // inner optional holds an answer when the rule gives one. Here the outer holds and the inner is
  // empty, so the request goes on.
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(block_hits("b1"), 0u);
  EXPECT_EQ(stored(r.id).request.status, RequestStatus::Pending);
}

TEST_F(PipelineStepsTest, AForbiddenRuleAnswers403AndRecordsTheBlockedExchange) {
  // An empty action is the default one, which the log line below names as forbidden.
  add("b1", {});
  activate(block_refs("b1"), block_tool(true));
  auto r = record("http://example.org/a");
  auto outcome = runtime.run(block(r));
  ASSERT_TRUE(outcome && outcome->has_value());
  Response& answer = **outcome;
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.headers, (HeaderList{{"content-type", "text/plain"}}));
  EXPECT_EQ(text_of(answer), "Request blocked by block list rule");
  auto d = stored(r.id);
  EXPECT_EQ(d.request.status, RequestStatus::Blocked);
  // The tool is noted twice, on the request side and on the response side, and each is checked by
  // itself.
  EXPECT_EQ(d.meta.request_tools, std::vector<ToolName>{ToolName::BlockList});
  ASSERT_TRUE(d.response);
  EXPECT_EQ(d.response->status, 403);
  // The client's copy spells the header name in lower case and the record spells it with capitals.
  // The two lists are made separately, so one cannot stand in for the other.
  EXPECT_EQ(d.response->headers, (models::HeaderList{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(d.response->body, bytes_of("Request blocked by block list rule"));
  EXPECT_EQ(d.response->response_tools, std::vector<ToolName>{ToolName::BlockList});
  EXPECT_EQ(block_hits("b1"), 1u);
  // The search text stops before the fields, while the expected line includes them. Comparing with
  // a one-element vector also proves that the line was written exactly once.
  EXPECT_EQ(log.find(spdlog::level::info, "Request blocked by block list rule: http://example.org/a"),
            std::vector<std::string>{
                "Request blocked by block list rule: http://example.org/a rule_id=b1 action=forbidden"});
}

TEST_F(PipelineStepsTest, ACloseConnectionRuleFailsWithoutAnAnswerOrAStoredResponse) {
  add("b2", {models::BlockAction::CloseConnection{}});
  activate(block_refs("b2"), block_tool(true));
  auto r = record("http://example.org/a");
  auto outcome = runtime.run(block(r));
  // Here the outer layer fails: there is no answer to send, only an error whose reason names the
  // rule. The record still turns to Blocked, but without a response, since the client got none.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason(), "Connection closed by block list rule b2");
  auto d = stored(r.id);
  EXPECT_EQ(d.request.status, RequestStatus::Blocked);
  EXPECT_FALSE(d.response);
  EXPECT_FALSE(log.find(spdlog::level::info, "action=close-connection").empty());
}

TEST_F(PipelineStepsTest, AHangShowsBlockedAtOnceAndDropsTheConnectionWhenItEnds) {
  // The hold has to outlast the test, which ends it by cancelling and never waits it out.
  add("b3", {models::BlockAction::Hang{300'000}});
  activate(block_refs("b3"), block_tool(true));
  auto r = record("http://example.org/a");
  // Declared before the coroutine is spawned and in the same scope, because the slot bound to the
  // coroutine points into this signal.
  asio::cancellation_signal abandon;
  auto done =
      asio::co_spawn(runtime.io(), block(r), asio::bind_cancellation_slot(abandon.slot(), asio::use_future));
  // The record is written before the hold starts.
  while (stored(r.id).request.status != RequestStatus::Blocked) std::this_thread::yield();
  // A wait of zero only asks whether the coroutine has finished. It must not have: the record says
  // Blocked while the client is still being held.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  // A cancellation signal is not thread-safe, so it is emitted from the runtime's own thread,
  // where the coroutine lives. The type is terminal because that is the one a spawned coroutine
  // reacts to by default.
  asio::post(runtime.io(), [&] { abandon.emit(asio::cancellation_type::terminal); });
  // The limit turns a hold that ignores the cancellation into a failed test; without it, get()
  // below would block for as long as the hold lasts.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // get() would rethrow an exception from the coroutine. The cancelled hold must instead end as an
  // ordinary error, with the same wording as a close-connection rule.
  auto outcome = done.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason(), "Connection closed by block list rule b3");
  EXPECT_FALSE(stored(r.id).response);
}

// --- map local ---

void add_inline_rule(state::AppState& s, std::string id, std::string body,
                     std::optional<uint16_t> status = {}) {
  // The pattern takes in /api and everything below it. The external key is built from the id, m1
  // giving key-m1, so a test can tell that the record carries the key and not just the id again.
  // Without a status the rule answers 200.
  models::MapLocalRule rule;
  rule.common.id = id;
  rule.common.name = id;
  rule.common.url_pattern = "*example.org/api*";
  rule.common.external_key = "key-" + id;
  rule.source_type = models::MapLocalSourceType::Inline;
  rule.body = std::move(body);
  rule.status_code = status;
  ASSERT_TRUE(s.rule_engine()->add(rule));
}

TEST_F(PipelineStepsTest, MapLocalOffConsultsNoRule) {
  add_inline_rule(*state, "m1", "{}");
  activate(map_local_refs("m1"), map_local_tool(false));
  auto r = record("http://example.org/api");
  // An empty result means Map Local has no answer. The zero hit count below shows that the rule
  // was not even counted as matched, and the record stays without a response.
  EXPECT_FALSE(runtime.run(check_map_local(context(), r.id, r.url, r.method, {}, std::nullopt)));
  EXPECT_EQ(state->rule_engine()->hit_stats(models::RuleKind::MapLocal)["m1"].hits, 0u);
  EXPECT_FALSE(stored(r.id).response);
}

TEST_F(PipelineStepsTest, AnInlineRuleAnswersAndIsRecordedWithItsRule) {
  add_inline_rule(*state, "m1", R"({"ok":true})");
  activate(map_local_refs("m1"), map_local_tool(true));
  // Two rounds, each with a new request: the second serving must give the same answer as the first
  // and be recorded under its own id. The log check after the loop expects one line for each.
  for (int i = 0; i < 2; ++i) {
    auto r = record("http://example.org/api/x");
    auto answer = runtime.run(check_map_local(context(), r.id, r.url, r.method, {}, std::nullopt));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The length is that of the rule's body: {"ok":true} is 11 characters. The rule sets no
    // headers, so both of these are supplied by the step, and the record must hold the same list.
    const HeaderList expected = {{"Content-Type", "application/json"}, {"Content-Length", "11"}};
    EXPECT_EQ(answer->headers, expected);
    EXPECT_EQ(text_of(*answer), R"({"ok":true})");
    auto d = stored(r.id);
    ASSERT_TRUE(d.response);
    EXPECT_EQ(d.response->status, 200);
    EXPECT_EQ(d.response->headers, expected);
    EXPECT_EQ(d.response->body, bytes_of(R"({"ok":true})"));
    EXPECT_EQ(d.response->response_tools, std::vector<ToolName>{ToolName::MapLocal});
    // The record names the rule that answered, by id and by external key.
    ASSERT_TRUE(d.meta.answering_rule);
    EXPECT_EQ(d.meta.answering_rule->id, "m1");
    EXPECT_EQ(d.meta.answering_rule->external_key, "key-m1");
  }
  EXPECT_EQ(
      log.find(spdlog::level::info, "Map Local: serving replacement response for http://example.org/api/x")
          .size(),
      2u);
}

TEST_F(PipelineStepsTest, AnEmptyLocalBodyAndAStatusTheClientCannotTakeAreHandledApart) {
  // 1xx is no final answer: the client sees 200, the record keeps the number.
  for (uint16_t status : {101, 199}) {
    // Both rounds add a rule with the id m2, so the previous one is cleared first.
    state->rule_engine()->clear_all();
    add_inline_rule(*state, "m2", "", status);
    activate(map_local_refs("m2"), map_local_tool(true));
    auto r = record("http://example.org/api");
    auto answer = runtime.run(check_map_local(context(), r.id, r.url, r.method, {}, std::nullopt));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The empty body is known to be empty before anything is read: its size is exactly 0 and it is
    // already at its end.
    EXPECT_EQ(answer->body->exact_size(), 0u);
    EXPECT_TRUE(answer->body->is_end_stream());
    auto d = stored(r.id);
    // The record keeps 101 or 199, as the rule has it, although the client was sent 200.
    EXPECT_EQ(d.response->status, status);
    // The stored body is present and empty, which is not the same as absent: an unset optional
    // would not equal an empty vector.
    EXPECT_EQ(d.response->body, std::vector<uint8_t>{});
  }
}

// --- pass-through containment ---

TEST_F(PipelineStepsTest, DenyAllRefusesHostsOutsideTheAllowListBeforeAnyRule) {
  // The policy has to be in place before the checks run. The pattern *.example.com also admits the
  // bare domain, as the first URL below shows.
  ASSERT_TRUE(
      state->passthrough().set_passthrough_policy(state::PassthroughMode::DenyAll, {"*.example.com"}));
  // Three forms that the one pattern must admit: the bare domain, a host two labels deeper, and a
  // host in mixed case with the trailing root dot. Each has to pass both checks, the one made
  // before the rules and the one made after them.
  for (auto url : {"http://example.com/", "https://a.b.example.com/x", "http://API.Example.COM./"}) {
    auto r = record(url);
    EXPECT_FALSE(check_passthrough_deny_all(context(), r, url, "GET")) << url;
    EXPECT_FALSE(check_passthrough_unmatched(context(), r, url, "GET")) << url;
  }
  auto r = record("http://example.org/x");
  auto refusal = check_passthrough_deny_all(context(), r, r.url, "GET");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  // The second header tells the client which mode refused it, spelled as in the log line. The
  // order is part of the expectation, since the lists are compared whole.
  const HeaderList headers = {{"content-type", "text/plain"}, {"X-Corvane-Passthrough", "denyAll"}};
  EXPECT_EQ(refusal->headers, headers);
  EXPECT_EQ(text_of(*refusal), kDenyAllText);
  // Pins the length of the text, so any rewording of the constant has to be repeated here.
  // Comparing the answer with the constant alone would not notice a change.
  EXPECT_EQ(std::string_view(kDenyAllText).size(), 107u);
  auto d = stored(r.id);
  EXPECT_EQ(d.request.status, RequestStatus::Blocked);
  EXPECT_EQ(d.meta.request_tools, std::vector<ToolName>{ToolName::Passthrough});
  EXPECT_EQ(d.response->headers, headers);
  EXPECT_EQ(d.response->body, bytes_of(kDenyAllText));
  EXPECT_EQ(d.response->response_tools, std::vector<ToolName>{ToolName::Passthrough});
  EXPECT_EQ(
      log.find(spdlog::level::info, "Pass-through containment denied "),
      std::vector<std::string>{"Pass-through containment denied GET http://example.org/x mode=denyAll"});
}

TEST_F(PipelineStepsTest, DenyUnmatchedNamesWhetherMapLocalCouldHaveAnswered) {
  ASSERT_TRUE(state->passthrough().set_passthrough_policy(state::PassthroughMode::DenyUnmatched, {}));
  auto r = record("http://example.org/x");
  // In this mode the first check lets the request through, so that a rule still gets its chance.
  // Only the later check refuses, once nothing has matched.
  EXPECT_FALSE(check_passthrough_deny_all(context(), r, r.url, "GET"));
  // With Map Local off, no rule of that tool could have answered, and the refusal says so in a
  // text of its own. Turning the tool on below changes the text for the same request and policy.
  corvane::state::ToolSwitchesForTests::set(*state, corvane::models::RuleKind::MapLocal, false);
  auto off = check_passthrough_unmatched(context(), r, r.url, "GET");
  ASSERT_TRUE(off);
  EXPECT_EQ(text_of(*off), kDenyUnmatchedMapLocalOffText);
  // Index 1 is the mode header, which follows content-type.
  EXPECT_EQ(off->headers.at(1).second, "denyUnmatched");
  corvane::state::ToolSwitchesForTests::set(*state, corvane::models::RuleKind::MapLocal, true);
  auto on = check_passthrough_unmatched(context(), r, r.url, "GET");
  ASSERT_TRUE(on);
  EXPECT_EQ(text_of(*on), kDenyUnmatchedText);
  EXPECT_EQ(std::string_view(kDenyUnmatchedMapLocalOffText).size(), 174u);
  EXPECT_EQ(std::string_view(kDenyUnmatchedText).size(), 131u);
}

TEST_F(PipelineStepsTest, ContainmentExemptsOnlyTheRunningCertificateServerAndFailsClosed) {
  ASSERT_TRUE(state->passthrough().set_passthrough_policy(state::PassthroughMode::DenyAll, {}));
  // The exemption follows the port the state has on record for its certificate server, so it is
  // set before the first check.
  state->traffic().set_cert_server_port(7676);
  auto r = record("http://localhost:7676/cert");
  for (auto url : {"http://localhost:7676/cert", "http://127.0.0.1:7676/", "http://[::1]:7676/"})
    EXPECT_FALSE(check_passthrough_deny_all(context(), r, url, "GET")) << url;
  // The same host on the next port is refused: being a loopback address is not enough.
  EXPECT_TRUE(check_passthrough_deny_all(context(), r, "http://localhost:7677/", "GET"));
  // A tunnel gets the same exemption, decided from host and port where the other checks take a
  // URL.
  EXPECT_FALSE(check_passthrough_tunnel(context(), r, "localhost", 7676));
  // Port 0 means that no certificate server is running. The URL that passed a moment ago is now
  // refused like any other.
  state->traffic().set_cert_server_port(0);
  EXPECT_TRUE(check_passthrough_deny_all(context(), r, "http://localhost:7676/cert", "GET"));
  // A URL that cannot be parsed and, on the next line, one without a host are refused: when the
  // host cannot be told, the check denies.
  EXPECT_TRUE(check_passthrough_deny_all(context(), r, "not a url", "GET"));
  EXPECT_TRUE(check_passthrough_deny_all(context(), r, "file:///etc/hosts", "GET"));
}

// Every refusal, of a request or of a tunnel, counts in the run tally under its method and URL.
TEST_F(PipelineStepsTest, EveryRefusalCountsInTheRunTally) {
  ASSERT_TRUE(state->passthrough().set_passthrough_policy(state::PassthroughMode::DenyAll, {}));
  auto r = record("http://example.org/x");
  EXPECT_TRUE(check_passthrough_deny_all(context(), r, r.url, "GET"));  // no tally kept yet
  // Counting starts here, so the refusal just above is left out. Of the three GET refusals in this
  // test, the tally must show two.
  state->passthrough().start_denial_tally();
  EXPECT_TRUE(check_passthrough_deny_all(context(), r, r.url, "GET"));
  // Refusals from the two different checks fall under the same key, because method and URL are the
  // same.
  EXPECT_TRUE(check_passthrough_unmatched(context(), r, r.url, "GET"));
  auto tunnel = record("https://secret.example:443", "CONNECT");
  EXPECT_TRUE(check_passthrough_tunnel(context(), tunnel, "secret.example", 443));
  const auto tally = state->passthrough().stop_denial_tally();
  ASSERT_TRUE(tally);
  // The two GET refusals since the start share one entry with count 2, and the tunnel has its own
  // with count 1, under CONNECT and the URL its request was recorded with.
  EXPECT_EQ(tally->counts,
            (std::map<std::pair<std::string, std::string>, uint64_t>{
                {{"CONNECT", "https://secret.example:443"}, 1}, {{"GET", "http://example.org/x"}, 2}}));
  EXPECT_EQ(tally->overflow, 0u);
}

TEST_F(PipelineStepsTest, ATunnelToAHostNotAllowedIsRefusedWithTheTunnelText) {
  auto r = record("https://secret.example:443", "CONNECT");
  // A new state starts in the mode that allows, so the tunnel passes until the policy is set on
  // the next line.
  EXPECT_FALSE(check_passthrough_tunnel(context(), r, "secret.example", 443));  // mode allow
  ASSERT_TRUE(state->passthrough().set_passthrough_policy(state::PassthroughMode::DenyUnmatched, {}));
  auto refusal = check_passthrough_tunnel(context(), r, "secret.example", 443);
  ASSERT_TRUE(refusal);
  // The tunnel text names both the mode and the host, and differs from the text for a plain
  // request: traffic inside a tunnel that is not intercepted cannot be compared with rules at all.
  EXPECT_EQ(text_of(*refusal),
            "Corvane pass-through containment is set to denyUnmatched and 'secret.example' is not "
            "TLS-intercepted, so its traffic cannot be matched against Map Local rules. Add the host to the "
            "SSL list to inspect it, or to allowHosts to let it through.");
  EXPECT_EQ(stored(r.id).request.status, RequestStatus::Blocked);
  EXPECT_FALSE(
      log.find(spdlog::level::info,
               "Pass-through containment refused CONNECT tunnel to secret.example mode=denyUnmatched")
          .empty());
}

// --- streamed bodies against the store ---

// Waits for what was posted to the one-thread runtime before this call.
void settle(test::Runtime& runtime) {
  // The handler is queued behind the work already posted, so once it has run, that work has run
  // too. Work that such handlers post in their turn is not covered, which is why some tests call
  // this in a loop. Calling it on the runtime's own thread would block forever.
  std::promise<void> done;
  asio::post(runtime.io(), [&] { done.set_value(); });
  done.get_future().wait();
}

TEST_F(PipelineStepsTest, ATeedRequestBodyIsStoredWithItsUploadTime) {
  auto r = record("http://example.org/upload", "POST");
  {
    // The tee returns the body that is to be sent on, while a copy of what passes through goes to
    // the store. The inner scope destroys that body before the store is looked at.
    auto body = spawn_request_body_tee(
        state, r.id,
        std::make_unique<testing::ScriptedBody>(
            std::deque<testing::ScriptedBody::Step>{std::string("a=1&"), std::string("b=2")}));
    EXPECT_EQ(runtime.run(testing::drain(*body)), "a=1&b=2");
  }
  // The store is updated by work on the runtime, so reading the record straight after the drain
  // could come too early.
  settle(runtime);
  auto d = stored(r.id);
  EXPECT_EQ(d.request.body, bytes_of("a=1&b=2"));
  ASSERT_TRUE(d.meta.timing);
  EXPECT_TRUE(d.meta.timing->request_upload_ms);

  auto empty = record("http://example.org/none", "POST");
  // The body is empty and is dropped unread. Neither a body nor a timing may be recorded, yet the
  // closing debug line with its 0 bytes must still appear.
  spawn_request_body_tee(state, empty.id, empty_body()).reset();
  settle(runtime);
  EXPECT_FALSE(stored(empty.id).request.body);
  EXPECT_FALSE(stored(empty.id).meta.timing);
  EXPECT_FALSE(
      log.find(spdlog::level::debug, "request " + empty.id + " streamed 0 bytes (preview dropped)").empty());
}

// An outcome that never reaches the store is said to be lost, with the request it belonged to; a
// delivered one is not.
TEST_F(PipelineStepsTest, ATeeOutcomeChannelClosedWithoutAnOutcomeIsLogged) {
  const std::string lost = "TeeBody outcome channel closed without notification for request ";
  // The returned sink is dropped at once without being called, which is the lost case. The one
  // made for r.id below is called with an outcome before it goes.
  tee_outcome_sink(state, "lost-1");
  auto r = record("http://example.org/upload", "POST");
  tee_outcome_sink(state, r.id)(TeeOutcome{});
  settle(runtime);
  // The search covers the message for any request, so a result of exactly one line also shows that
  // nothing was logged for the delivered outcome.
  EXPECT_EQ(log.find(spdlog::level::debug, lost), std::vector<std::string>{lost + "lost-1"});
}

// Stands in for an upstream connection that always reports itself ready and open, so that the pool
// has no reason to turn it away. The tests only count it as idle; sending on it fails.
class OpenChannel final : public pool::SenderChannel {
 public:
  asio::awaitable<pool::SendResult> send(pool::UpstreamRequest) override {
    co_return std::unexpected(TransportError{TransportError::Kind::Closed, {}, {}});
  }
  bool is_ready() const override { return true; }
  bool is_closed() const override { return false; }
};

TEST_F(PipelineStepsTest, AStreamedAnswerIsRecordedAndItsConnectionPooledOnlyAfterACleanEnd) {
  // The key includes the state's current network generation. The same key is used for the ticket
  // and for the idle count below, otherwise the count would look in another place.
  const pool::PoolKey key{pool::PoolScheme::Http, "example.org", 80, state->network_generation()};
  for (bool client_stays : {true, false}) {
    auto r = record("http://example.org/page");
    std::deque<testing::ScriptedBody::Step> steps;
    // 30 pieces of 6 bytes make 180 bytes, the size that the client and the record are checked
    // against.
    for (int i = 0; i < 30; ++i) steps.push_back(std::string("chunk;"));
    // The connection travels with the answer. It goes back to the pool only if the origin's body
    // was read to its end.
    PooledConnectionReturn ticket{key, pool::UpstreamSender::http1(std::make_shared<OpenChannel>()),
                                  pool::PeerAddr(asio::ip::make_address("127.0.0.1"), 80)};
    auto answer = build_streaming_client_response(
        state, r.id, 200, {{"Content-Type", "text/plain"}, {"Connection", "keep-alive"}, {"Keep-Alive", "5"}},
        std::make_unique<testing::ScriptedBody>(std::move(steps)), std::move(ticket), {ToolName::Scripting});
    // Connection and Keep-Alive concern only the hop to the origin, so they are not passed on.
    EXPECT_EQ(answer.headers, (HeaderList{{"Content-Type", "text/plain"}}));
    if (client_stays) {
      EXPECT_EQ(runtime.run(testing::drain(*answer.body)).size(), 180u);
    } else {
      runtime.run(answer.body->next_frame());
      // The copy in the making counts against the body budget until it is recorded.
      EXPECT_GT(state->traffic().body_budget_in_use(), state->traffic().body_memory_bytes());
      // Dropping the body after a single frame is how a client that goes away looks to the
      // capture.
      answer.body.reset();
    }
    std::optional<models::HttpResponse> response;
    // The capture finishes in several steps on the runtime, so one settle may not be enough. The
    // loop stops as soon as the response is recorded and is bounded at 1000 rounds.
    for (int i = 0; i < 1000 && !response; ++i) {
      settle(runtime);
      response = stored(r.id).response;
    }
    ASSERT_TRUE(response);
    // With the response recorded, the capture's own reservation has been given back, and only the
    // bytes the store holds in memory still count.
    EXPECT_EQ(state->traffic().body_budget_in_use(), state->traffic().body_memory_bytes());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->response_tools, std::vector<ToolName>{ToolName::Scripting});
    // Both rounds expect 1. The first, read to the end, puts its connection in the pool; the
    // second, cut short, must not add another, which would make 2.
    EXPECT_EQ(proxy::connection_pool(*state)->idle_http1_count(key), 1u) << client_stays;
    if (client_stays) {
      EXPECT_EQ(response->body->size(), 180u);
      EXPECT_TRUE(stored(r.id).meta.timing->response_download_ms);
    } else {
      // A cut-off answer is still recorded, with the part that had been captured.
      EXPECT_LT(response->body->size(), 180u);
      // The capture task's lines carry the request and status it streams.
      EXPECT_FALSE(log.find(spdlog::level::debug, "proxy.response.stream{request_id=" + r.id +
                                                      " status=200}: Client closed streamed response early "
                                                      "for request " +
                                                      r.id)
                       .empty())
          << ::testing::PrintToString(log.at(spdlog::level::debug));
    }
  }
}

// A state of its own with a small body budget, for the captures' bounds.
std::shared_ptr<state::AppState> budgeted_state(state::AppStateOptions options, const fs::path& at) {
  // Each budgeted state needs a directory of its own. The caller fills in the executor and the
  // pool; only the rule engine is supplied here, as in the fixture's SetUp.
  fs::create_directories(at);
  auto small = state::AppState::create(at, options);
  if (!small->rule_engine()) small->fields().rule_engine = rules::RuleEngine::create();
  return small;
}

// Streamed answers of `pieces` pieces of `piece` bytes, recorded under `path`/<n>, whose clients
// have not read yet.
struct StreamedAnswers {
  // The three vectors run in parallel: index i is the same reader in each. Resetting the body of
  // answers[i] is how a test lets that client leave.
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  std::vector<Response> answers;
};

StreamedAnswers start_answers(const std::shared_ptr<state::AppState>& small, std::string_view path,
                              int readers, std::size_t piece_bytes, std::size_t pieces, bool known_length) {
  StreamedAnswers out;
  for (int i = 0; i < readers; ++i) {
    models::HttpRequest r;
    r.id = small->traffic().next_request_id();
    r.method = "GET";
    r.url = fmt::format("http://example.org/{}/{}", path, i);
    r.timestamp = base::Timestamp::now();
    small->traffic().emit_request(r);
    std::deque<testing::ScriptedBody::Step> steps;
    std::string whole;
    for (std::size_t p = 0; p < pieces; ++p) {
      // The letter depends on both the reader and the piece, so a swapped piece or another
      // reader's data shows up in the comparison. Reader 2, piece 25 gives 27 % 26 = 1, the letter
      // b.
      std::string piece(piece_bytes, static_cast<char>('a' + (i + p) % 26));
      // Appended before the piece is moved into the steps, since its content is gone from here
      // afterwards.
      whole += piece;
      steps.push_back(std::move(piece));
    }
    // The declared length is read from whole, which is moved into the results only after this
    // call. No connection ticket is passed, so nothing is returned to a pool.
    out.answers.push_back(build_streaming_client_response(
        small, r.id, 200, {{"Content-Type", "application/octet-stream"}},
        std::make_unique<testing::ScriptedBody>(
            std::move(steps), known_length ? std::optional<std::uint64_t>(whole.size()) : std::nullopt),
        std::nullopt, {}));
    out.ids.push_back(r.id);
    out.expected.push_back(std::move(whole));
  }
  return out;
}

// The record of `id` once its answer is in it (a few seconds at most), or the last look at it.
std::optional<models::RequestDetails> recorded_details(state::AppState& small, const std::string& id) {
  // 500 looks 10 ms apart make about five seconds. If the answer never arrives, the details come
  // back without a response, or empty for an unknown id, so callers check both.
  std::optional<models::RequestDetails> details;
  for (int tries = 0; tries < 500; ++tries) {
    details = small.traffic().get_request_details(id);
    if (details && details->response) break;
    std::this_thread::sleep_for(10ms);
  }
  return details;
}

// Clients that stop reading: each capture holds only what the body budget admits, the copies past it
// go to the spool, and every client still gets every byte once it reads again.
TEST_F(PipelineStepsTest, StalledReadersOfStreamedAnswersKeepTheCopiesWithinTheBodyBudget) {
  // 2 MiB for twelve readers. In the first two shapes each answer is 16 pieces of 64 KiB, 1 MiB,
  // so the whole set is six times the budget. In the third, 1100 pieces of 1000 bytes come to
  // slightly more.
  constexpr std::uint64_t kBudget = 2u << 20;
  constexpr int kReaders = 12;
  struct Shape {
    bool known_length;
    std::size_t piece;
    std::size_t pieces;
  };
  // A known length used to be reserved whole up front; an unknown one grew with every piece read.
  // Small pieces of an odd size fill the spool's blocks by their count, not their bytes.
  for (const auto [known_length, kPiece, kPieces] :
       {Shape{true, 64 * 1024, 16}, Shape{false, 64 * 1024, 16}, Shape{true, 1000, 1100}}) {
    const std::string shape =
        fmt::format("{} length, {} pieces of {}", known_length ? "known" : "unknown", kPieces, kPiece);
    SCOPED_TRACE(shape);
    state::AppStateOptions options;
    options.executor = runtime.executor();
    options.pool = pool.get();
    options.body_memory_budget_bytes = kBudget;
    // The directory name is built from the shape, for example true-65536 or true-1000, so no state
    // opens the files of an earlier round.
    auto small = budgeted_state(options, dir / fmt::format("{}-{}", known_length, kPiece));
    auto [ids, expected, answers] = start_answers(small, "large", kReaders, kPiece, kPieces, known_length);
    // Nobody reads: every capture fills its queue ahead of its client and then waits.
    for (int i = 0; i < 50; ++i) {
      // settle covers only what is queued on the runtime. The sleep leaves time for work that runs
      // elsewhere, such as on the blocking pool.
      settle(runtime);
      std::this_thread::sleep_for(10ms);
    }
    // The first of two looks at the budget: here while every client is stalled, and again at the
    // end when all the copies are recorded.
    EXPECT_LE(small->traffic().body_budget_in_use(), kBudget);

    // Every third client goes away instead: its origin is read no further than the queue allows.
    const auto gone = [](int i) { return i % 3 == 2; };
    for (int i = 0; i < kReaders; ++i) {
      if (gone(i))
        answers[i].body.reset();
      else
        EXPECT_EQ(runtime.run(testing::drain(*answers[i].body)), expected[i]) << "reader " << i;
    }
    answers.clear();
    int spooled = 0;
    for (int i = 0; i < kReaders; ++i) {
      const auto details = recorded_details(*small, ids[i]);
      ASSERT_TRUE(details && details->response) << "reader " << i;
      if (gone(i)) {
        // For a client that left, the limit is counted in pieces: however long the answer is, no
        // more may have been taken from the origin than the read-ahead allows. A record without a
        // size counts as 0.
        EXPECT_LE(details->response_body_size.value_or(0),
                  (base::kBodyLimits.max_read_ahead_frame_count + 2) * kPiece)
            << "reader " << i;
        continue;
      }
      ASSERT_TRUE(details->response->body) << "reader " << i;
      // The copy must read back whole wherever it was kept, so this holds for spooled and
      // in-memory bodies alike.
      EXPECT_EQ(models::as_text(*details->response->body), expected[i]) << "reader " << i;
      spooled += small->traffic().body_in_spool(ids[i], true) ? 1 : 0;
    }
    // Eight complete copies of 1 MiB cannot fit into 2 MiB, so some must have gone to the spool. A
    // count of 0 would mean that the budget was never put to the test.
    EXPECT_GT(spooled, 0);
    EXPECT_LE(small->traffic().body_budget_in_use(), kBudget);
  }
}

// A copy admitted to memory while its client stopped reading leaves it once exchanges that began
// later overrun the budget (their own state counts against it), and its client still gets every
// byte when it reads again.
TEST_F(PipelineStepsTest, AStalledCopyLeavesMemoryOnceLaterExchangesOverrunTheBudget) {
  // The two answers of 1 MiB each fit well within 4 MiB, so at first nothing forces them out of
  // memory.
  constexpr std::uint64_t kBudget = 4u << 20;
  constexpr std::uint64_t kCharge = 1u << 20;
  constexpr int kReaders = 2;
  state::AppStateOptions options;
  options.executor = runtime.executor();
  options.pool = pool.get();
  options.body_memory_budget_bytes = kBudget;
  options.live_exchange_bytes = kCharge;
  auto small = budgeted_state(options, dir / "overrun");
  auto [ids, expected, answers] = start_answers(small, "stalled", kReaders, 64 * 1024, 16, true);
  for (int i = 0; i < 20; ++i) {
    settle(runtime);
    std::this_thread::sleep_for(10ms);
  }
  // Both copies wait in memory, within the budget.
  const std::uint64_t copies = small->traffic().body_budget_in_use();
  // Without copies in memory the rest of the test would prove nothing, so this stops it at once.
  ASSERT_GT(copies, 0u);
  ASSERT_LE(copies, kBudget);

  // Four exchanges begin: the charges fill the budget, so with either copy still in memory it is
  // overrun.
  std::vector<state::BodyReservation> charges;
  // Four charges of 1 MiB equal the budget exactly, so any byte of a copy still in memory takes
  // the total above it. The vector keeps the reservations alive to the end of the test; letting
  // them go would remove the pressure.
  for (int i = 0; i < 4; ++i) charges.push_back(small->traffic().charge_live_exchange());
  ASSERT_GT(small->traffic().body_budget_in_use(), kBudget);
  bool left = false;
  for (int tries = 0; tries < 1000 && !left; ++tries) {
    settle(runtime);
    // The four charges alone come to 4 MiB, so the total can fall this low only when neither copy
    // counts any more.
    left = small->traffic().body_budget_in_use() <= 4 * kCharge;
    if (!left) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(left) << small->traffic().body_budget_in_use() << " bytes still counted";

  // Reading starts again only now, after the copies have left memory, and must still deliver every
  // byte.
  for (int i = 0; i < kReaders; ++i)
    EXPECT_EQ(runtime.run(testing::drain(*answers[i].body)), expected[i]) << "reader " << i;
  answers.clear();
  for (int i = 0; i < kReaders; ++i) {
    const auto details = recorded_details(*small, ids[i]);
    ASSERT_TRUE(details && details->response && details->response->body) << "reader " << i;
    EXPECT_EQ(models::as_text(*details->response->body), expected[i]) << "reader " << i;
    // Both copies have to be in the spool, not just one, and the body compared above was therefore
    // read back from there.
    EXPECT_TRUE(small->traffic().body_in_spool(ids[i], true)) << "reader " << i;
  }
}

// --- upgrade finalisation ---

struct Upgrades {
  std::pair<UpgradeSender, PendingUpgrade> client;
  std::pair<UpgradeSender, PendingUpgrade> upstream;
};

TEST_F(PipelineStepsTest, AnUpgradeAnswerIsRecordedAndItsTunnelStarted) {
  // One way of asking for the upgrade, with the status and headers the client must then receive.
  // The origin's own answer is the same in every case.
  struct Case {
    std::optional<std::string> protocol;
    std::uint16_t status;
    HeaderList sent;
  };
  // The spaces and capitals around the protocol name are deliberate input: the answer must still
  // count as an upgrade, and in the first case the value reaches the client unchanged.
  const HeaderList origin = {{"Upgrade", " WEBSOCKET "},
                             {"Connection", "Upgrade"},
                             {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
                             {"Sec-WebSocket-Extensions", "permessage-deflate"}};
  // Without a protocol the client gets the origin's 101 and all of its headers. With one, the
  // answer becomes 200 and Upgrade, Connection and Sec-WebSocket-Accept are left out, while the
  // extensions header stays.
  const Case cases[] = {
      {std::nullopt, 101, origin},
      {"WebSocket", 200, {{"Sec-WebSocket-Extensions", "permessage-deflate"}}},
      {"connect-udp", 200, {{"Sec-WebSocket-Extensions", "permessage-deflate"}}},
  };
  for (const auto& c : cases) {
    auto r = record("http://example.org/ws");
    // Each call makes a sending and a pending half. The pending halves are moved into the tunnel
    // and the senders stay here, so the test decides when the tunnel's wait ends.
    auto [client_sender, client_pending] = make_upgrade(runtime.executor());
    auto [origin_sender, origin_pending] = make_upgrade(runtime.executor());
    // Taken before the call, so that the check below measures only the task this upgrade adds.
    const auto before = proxy::task_registry(*state).count(ProxyTaskKind::Upgrade);
    auto answer = runtime.run(finalize_upgrade_response(state, r.id, 101, origin, {ToolName::Scripting},
                                                        r.url, 0, std::move(client_pending),
                                                        std::move(origin_pending), c.protocol));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers, c.sent);
    EXPECT_EQ(answer.body->exact_size(), 0u);
    auto d = stored(r.id);
    ASSERT_TRUE(d.response);
    // The record shows what the client was sent, so where a protocol is given it says 200 and not
    // the origin's 101.
    EXPECT_EQ(d.response->status, c.status);
    EXPECT_EQ(d.response->headers, c.sent);
    // Passes for an absent body as well as for an empty one.
    EXPECT_FALSE(d.response->body && !d.response->body->empty());
    EXPECT_EQ(proxy::task_registry(*state).count(ProxyTaskKind::Upgrade), before + 1);
    // The tunnel is still waiting for both connections at this point, so its task and its slot can
    // be counted without a race.
    EXPECT_EQ(proxy::tunnel_budget(*state)->in_flight(), 1u);
    // Neither connection is handed over: the tunnel ends and gives its slot back.
    client_sender.fail("gone");
    origin_sender.fail("gone");
    // The slot goes with the tunnel's frame, a moment before the registry lets go of the task.
    while (proxy::tunnel_budget(*state)->in_flight() != 0 ||
           proxy::task_registry(*state).count(ProxyTaskKind::Upgrade) != before)
      std::this_thread::yield();
  }
  EXPECT_TRUE(log.find(spdlog::level::debug, "Network Conditioning: applying").empty());
}

TEST_F(PipelineStepsTest, WithEveryTunnelSlotHeldAnUpgradeIsRefusedWith503) {
  // Takes slots until none is left and keeps them in the vector: a slot destroyed early would go
  // back to the budget and let the upgrade through.
  std::vector<TunnelSlot> held;
  while (auto slot = proxy::tunnel_budget(*state)->try_acquire()) held.push_back(std::move(*slot));
  const auto capacity = proxy::tunnel_budget(*state)->capacity();
  auto r = record("http://example.org/ws");
  auto [client_sender, client_pending] = make_upgrade(runtime.executor());
  auto [origin_sender, origin_pending] = make_upgrade(runtime.executor());
  // The origin has agreed with 101, but with no slot free the client gets a 503 whose text states
  // the limit.
  auto answer = runtime.run(finalize_upgrade_response(state, r.id, 101, {{"Upgrade", "websocket"}}, {}, r.url,
                                                      0, std::move(client_pending), std::move(origin_pending),
                                                      std::nullopt));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(text_of(answer), fmt::format("Proxy tunnel limit reached ({} concurrent tunnels)", capacity));
  auto d = stored(r.id);
  EXPECT_EQ(d.response->status, 503);
  // The refusal is recorded without the Upgrade header the origin sent, since that switch never
  // takes place.
  EXPECT_TRUE(d.response->headers.empty());
  EXPECT_EQ(proxy::task_registry(*state).count(ProxyTaskKind::Upgrade), 0u);
  // Still exactly the slots held above: the refused upgrade neither took one nor gave one back.
  EXPECT_EQ(proxy::tunnel_budget(*state)->in_flight(), capacity);
}

}  // namespace
}  // namespace corvane::proxy::pipeline
