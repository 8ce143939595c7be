// The SSL host, pass-through and capture session tools, called as an agent calls them, against a real
// AppState in a temporary data directory.

#include <gtest/gtest.h>

#include "mcp/tool_fixture.h"
#include "state/hosts/passthrough.h"
#include "state/hosts/ssl_hosts.h"
#include "state/traffic/traffic_store.h"
#include "support/tool_switches.h"

namespace corvane::mcp::tools {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::ToolFixture;

using SslHostToolsTest = ToolFixture;

TEST_F(SslHostToolsTest, AddStoresTheCanonicalHostOnceAndListsIt) {
  const Json added = structured("corvane_ssl_addHost", {{"host", "  API.Example.COM.. "}});
  ASSERT_EQ(added.at("success"), true);
  const std::string id = added.at("id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_FALSE(added.contains("error"));

  // The same host in another spelling is the same entry.
  EXPECT_EQ(structured("corvane_ssl_addHost", {{"host", "api.example.com"}}),
            (Json{{"id", id}, {"success", true}}));
  // A wildcard over it is another entry.
  const Json wildcard = structured("corvane_ssl_addHost", {{"host", "*.example.com"}, {"enabled", false}});
  ASSERT_EQ(wildcard.at("success"), true);

  const Json hosts = structured("corvane_ssl_listHosts").at("hosts");
  ASSERT_EQ(hosts.size(), 2u);
  const Json expected_first = {{"id", id}, {"host", "api.example.com"}, {"enabled", true}};
  const Json expected_second = {{"id", wildcard.at("id")}, {"host", "*.example.com"}, {"enabled", false}};
  EXPECT_TRUE((hosts[0] == expected_first && hosts[1] == expected_second) ||
              (hosts[1] == expected_first && hosts[0] == expected_second))
      << hosts.dump();

  // The entry carries the call's time, and the list is saved as the user interface saves it.
  const auto stored = state().ssl_hosts().by_id(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->created_at, base::Timestamp::now(clock));
  EXPECT_EQ(stored->target_type, models::SslTargetType::Host);
  built.settle();
  EXPECT_NE(state::testing::file_text(home.data_dir() / "ssl_hosts.json").find("api.example.com"),
            std::string::npos);
}

TEST_F(SslHostToolsTest, AddReEnablesADisabledEntryButNeverDisablesOne) {
  const std::string id = structured("corvane_ssl_addHost", {{"host", "a.test"}, {"enabled", false}}).at("id");
  clock.advance(2s);
  EXPECT_EQ(structured("corvane_ssl_addHost", {{"host", "a.test"}}).at("id"), id);
  auto entry = state().ssl_hosts().by_id(id);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->enabled);
  EXPECT_EQ(entry->updated_at, base::Timestamp::now(clock));

  EXPECT_EQ(structured("corvane_ssl_addHost", {{"host", "a.test"}, {"enabled", false}}),
            (Json{{"id", id}, {"success", true}}));
  EXPECT_TRUE(state().ssl_hosts().by_id(id)->enabled);
}

TEST_F(SslHostToolsTest, FailuresAnswerSuccessFalse) {
  EXPECT_EQ(
      structured("corvane_ssl_addHost", {{"host", " . "}}),
      (Json{{"id", ""}, {"success", false}, {"error", "An SSL rule needs a host or an application name."}}));
  EXPECT_EQ(structured("corvane_ssl_addHost", {{"host", std::string(1'000'000, 'a')}}),
            (Json{{"id", ""}, {"success", false}, {"error", "An SSL host cannot exceed 253 characters"}}));
  EXPECT_EQ(
      structured("corvane_ssl_addHost", {{"host", std::string("a\0.test", 7)}}),
      (Json{{"id", ""}, {"success", false}, {"error", "An SSL host cannot contain control characters"}}));
  // Patterns no CONNECT host could match are refused in the host vocabulary's words.
  for (const std::string host : {"http://bad host/", "a.test:443", "*", "a b.test"}) {
    const Json out = structured("corvane_ssl_addHost", {{"host", host}});
    EXPECT_EQ(out.at("success"), false) << host;
    EXPECT_TRUE(out.at("error").get<std::string>().starts_with("Invalid host entry '" + host + "'. "))
        << out.dump();
  }
  EXPECT_TRUE(state().ssl_hosts().all().empty());

  const std::string a = structured("corvane_ssl_addHost", {{"host", "a.test"}}).at("id");
  const std::string b = structured("corvane_ssl_addHost", {{"host", "b.test"}}).at("id");
  EXPECT_EQ(structured("corvane_ssl_updateHost", {{"id", b}, {"host", "A.TEST"}, {"enabled", true}}),
            (Json{{"success", false}, {"error", "An SSL rule for a.test already exists (" + a + ")."}}));
  EXPECT_EQ(structured("corvane_ssl_updateHost", {{"id", " Nope"}, {"host", "c.test"}, {"enabled", true}}),
            (Json{{"success", false}, {"error", "SSL host with id ' Nope' not found"}}));
  EXPECT_EQ(structured("corvane_ssl_updateHost",
                       {{"id", a}, {"host", std::string(64, 'x') + ".test"}, {"enabled", true}}),
            (Json{{"success", false}, {"error", "An SSL host cannot have a label over 63 characters"}}));
  EXPECT_EQ(structured("corvane_ssl_updateHost", {{"id", a}, {"host", "https://a.test/"}, {"enabled", true}}),
            (Json{{"success", false},
                  {"error",
                   "Invalid host entry 'https://a.test/'. Use a hostname such as 'api.example.com' or a "
                   "wildcard such as '*.example.com'."}}));
  EXPECT_EQ(state().ssl_hosts().by_id(a)->host, "a.test");
  EXPECT_EQ(structured("corvane_ssl_removeHost", {{"id", "nope"}}),
            (Json{{"success", false}, {"error", "SSL host with id 'nope' not found"}}));
  EXPECT_EQ(state().ssl_hosts().all().size(), 2u);
}

TEST_F(SslHostToolsTest, UpdateKeepsTypeAndCreationAndRemoveDrops) {
  const std::string id = structured("corvane_ssl_addHost", {{"host", "a.test"}}).at("id");
  const auto created = state().ssl_hosts().by_id(id)->created_at;
  clock.advance(3s);
  // Its own pattern is no duplicate.
  EXPECT_EQ(structured("corvane_ssl_updateHost", {{"id", id}, {"host", "A.test."}, {"enabled", false}}),
            (Json{{"success", true}}));
  const auto updated = state().ssl_hosts().by_id(id);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->host, "a.test");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->created_at, created);
  EXPECT_EQ(updated->updated_at, base::Timestamp::now(clock));

  EXPECT_EQ(structured("corvane_ssl_removeHost", {{"id", id}}), (Json{{"success", true}}));
  EXPECT_EQ(structured("corvane_ssl_listHosts"), (Json{{"hosts", Json::array()}}));
}

using PassthroughToolsTest = ToolFixture;

TEST_F(PassthroughToolsTest, StartsAtTheDefaultAndSetsAManualPolicy) {
  corvane::state::ToolSwitchesForTests::set(state(), corvane::models::RuleKind::MapLocal, true);
  EXPECT_EQ(structured("corvane_passthrough_getMode"), (Json{{"success", true},
                                                             {"mode", "allow"},
                                                             {"source", "default"},
                                                             {"allowHosts", Json::array()},
                                                             {"containmentActive", false},
                                                             {"mapLocalEnabled", true}}));
  corvane::state::ToolSwitchesForTests::set(state(), corvane::models::RuleKind::MapLocal, false);
  const Json set = structured("corvane_passthrough_setMode",
                              {{"mode", " denyUnmatched\t"},
                               {"allowHosts", {"API.Example.COM.", "api.example.com", "*.internal.test"}}});
  EXPECT_EQ(set, (Json{{"success", true},
                       {"mode", "denyUnmatched"},
                       {"source", "manual"},
                       {"allowHosts", {"api.example.com", "*.internal.test"}},
                       {"containmentActive", true},
                       {"mapLocalEnabled", false}}));
  EXPECT_EQ(structured("corvane_passthrough_getMode"), set);
  EXPECT_TRUE(state().passthrough().current()->allows_host("x.internal.test"));

  // An omitted list clears it; allow is manual too.
  const Json allow = structured("corvane_passthrough_setMode", {{"mode", "allow"}});
  EXPECT_EQ(allow.at("source"), "manual");
  EXPECT_EQ(allow.at("allowHosts"), Json::array());
  EXPECT_EQ(allow.at("containmentActive"), false);
}

TEST_F(PassthroughToolsTest, RefusalsAnswerSuccessFalseAndKeepThePolicy) {
  ASSERT_EQ(structured("corvane_passthrough_setMode", {{"mode", "denyAll"}, {"allowHosts", {"a.test"}}})
                .at("success"),
            true);
  const Json in_force = {
      {"mode", "denyAll"}, {"source", "manual"}, {"allowHosts", {"a.test"}}, {"containmentActive", true}};
  struct Case {
    Json arguments;
    std::string error;
  };
  std::vector<Json> too_many(65, "h.test");
  const Case cases[] = {
      {{{"mode", "DenyAll"}}, "Invalid mode 'DenyAll'. Use 'allow', 'denyUnmatched', or 'denyAll'."},
      {{{"mode", " deny "}}, "Invalid mode ' deny '. Use 'allow', 'denyUnmatched', or 'denyAll'."},
      {{{"mode", "allow"}, {"allowHosts", too_many}}, "allowHosts accepts at most 64 entries (received 65)"},
      {{{"mode", "denyAll"}, {"allowHosts", {"localhost:8080"}}},
       "Invalid allowHosts entry 'localhost:8080'. Ports are not part of the host; list 'api.example.com' "
       "rather "
       "than 'api.example.com:443'."},
      {{{"mode", "denyAll"}, {"allowHosts", {"   "}}}, "allowHosts entries must not be empty"},
      {{{"mode", "denyAll"}, {"allowHosts", {"*."}}}, "'*.' is not a host; list the domain it should cover"},
  };
  for (const auto& c : cases) {
    Json answer = structured("corvane_passthrough_setMode", c.arguments);
    EXPECT_EQ(answer.at("success"), false) << c.arguments.dump();
    EXPECT_EQ(answer.at("error"), c.error);
    for (const auto& [key, value] : in_force.items()) EXPECT_EQ(answer.at(key), value) << key;
  }
  EXPECT_EQ(state().passthrough().current()->allow_hosts, std::vector<std::string>{"a.test"});
}

struct SessionToolsTest : ToolFixture {
  std::string record(std::vector<models::ToolName> response_tools = {}, bool answered_by_origin = false,
                     std::string url = "https://api.test/x") {
    const std::string id = state().traffic().next_request_id();
    models::HttpRequest r;
    r.id = id;
    r.method = "GET";
    r.url = std::move(url);
    state().traffic().emit_request_with_tools(r, {}, std::move(response_tools));
    if (answered_by_origin) state().traffic().mark_request_answered_by_origin(id);
    return id;
  }
};

TEST_F(SessionToolsTest, StartCountsEndAndSummaryReport) {
  EXPECT_EQ(structured("corvane_session_end"),
            (Json{{"success", false}, {"error", "No capture session is currently open"}}));
  EXPECT_EQ(structured("corvane_session_summary"),
            (Json{{"success", false}, {"error", "No capture session is currently open"}}));
  EXPECT_EQ(structured("corvane_session_start", {{"name", "  "}}),
            (Json{{"success", false}, {"error", "Session name must not be empty"}}));

  const Json first = structured("corvane_session_start", {{"name", " run one "}});
  ASSERT_EQ(first.at("success"), true);
  const std::string first_id = first.at("sessionId");
  EXPECT_EQ(first.at("session").at("name"), "run one");
  EXPECT_EQ(first.at("session").at("startedAt"), "2026-12-16T05:46:40+00:00");
  EXPECT_FALSE(first.at("session").contains("endedAt"));
  EXPECT_FALSE(first.contains("closedPreviousSession"));

  record({models::ToolName::MapLocal, models::ToolName::Scripting});
  record({}, true, "https://api.test/origin");
  record({models::ToolName::Passthrough});
  clock.advance(1500ms);

  const Json summary = structured("corvane_session_summary");
  ASSERT_EQ(summary.at("success"), true);
  const Json& info = summary.at("session");
  EXPECT_EQ(info.at("durationMs"), 1500);
  EXPECT_EQ(info.at("requestCount"), 3);
  EXPECT_EQ(info.at("answeredByOriginCount"), 1);
  EXPECT_EQ(info.at("corvaneInternalCount"), 0);
  EXPECT_EQ(info.at("responseToolBreakdown"), (Json{{"breakpoint", 0},
                                                    {"repeat", 0},
                                                    {"mapLocal", 1},
                                                    {"blockList", 0},
                                                    {"networkConditioning", 0},
                                                    {"scripting", 1},
                                                    {"passthrough", 1},
                                                    {"upgradedTunnel", 0}}));

  // A filter scopes the counts; one that matches nothing still succeeds.
  const Json origin_only = {
      {"id", "g"},
      {"combinator", "and"},
      {"rules", {{{"id", "r"}, {"field", "url"}, {"operator", "contains"}, {"value", "origin"}}}}};
  const Json scoped =
      structured("corvane_session_summary", {{"sessionId", first_id}, {"filter", origin_only}});
  EXPECT_EQ(scoped.at("session").at("requestCount"), 1);
  EXPECT_EQ(scoped.at("session").at("answeredByOriginCount"), 1);

  // Starting again closes the first; ending it later answers its fixed duration.
  clock.advance(500ms);
  const Json second = structured("corvane_session_start", {{"name", "run two"}});
  EXPECT_EQ(second.at("closedPreviousSession").at("sessionId"), first_id);
  EXPECT_EQ(second.at("closedPreviousSession").at("endedAt"), "2026-12-16T05:46:42+00:00");
  EXPECT_EQ(second.at("closedPreviousSession").at("durationMs"), 2000);
  EXPECT_EQ(second.at("session").at("requestCount"), 0);
  clock.advance(10s);
  const Json ended = structured("corvane_session_end", {{"sessionId", first_id}, {"filter", nullptr}});
  EXPECT_EQ(ended.at("session").at("durationMs"), 2000);
  EXPECT_EQ(ended.at("session").at("requestCount"), 3);
  // Ending a session that is not the open one leaves the open one open.
  EXPECT_EQ(state().active_capture_session_id(), second.at("sessionId"));

  EXPECT_EQ(structured("corvane_session_summary", {{"sessionId", "gone"}}),
            (Json{{"success", false}, {"error", "Capture session 'gone' was not found"}}));
  const Json closed = structured("corvane_session_end");
  EXPECT_EQ(closed.at("session").at("sessionId"), second.at("sessionId"));
  EXPECT_EQ(closed.at("session").at("endedAt"), "2026-12-16T05:46:52+00:00");
  EXPECT_FALSE(state().active_capture_session_id());
  EXPECT_EQ(structured("corvane_session_summary", {{"sessionId", second.at("sessionId")}}), closed);
}

TEST_F(SessionToolsTest, AMalformedFilterIsRefusedBeforeTheBodyRuns) {
  const auto outcome = call("corvane_session_end", R"({"filter":{"id":"g","rules":[]}})");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), deserialize_error("missing field `combinator`"));
  const Json summary = structured(
      "corvane_session_summary",
      {{"filter",
        {{"id", "g"},
         {"combinator", "and"},
         {"rules", {{{"id", "c"}, {"field", "host"}, {"operator", "is"}, {"value", "a.test"}}}}}}});
  EXPECT_EQ(summary.at("success"), false);
  EXPECT_TRUE(summary.at("error").get<std::string>().starts_with(
      "Condition 'c': 'is' is not a filter operator. Use one of: equals, "))
      << summary.dump();
}

}  // namespace
}  // namespace corvane::mcp::tools
