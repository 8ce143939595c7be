// The settings the state keeps in files, through the state itself against real files in a
// temporary HOME: the start-up load of the proxy, MCP and saved-filter files, their saves, the
// system-proxy record and its stale clean-up, the reset of the saved filters, and the capture
// sessions the traffic store attributes requests to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>

#include "app_state_support.h"
#include "filter/types.h"
#include "models/conditioning_rules.h"
#include "network/config.h"
#include "rules/engine.h"
#include "state/app_state.h"
#include "state/mcp/mcp.h"
#include "state/traffic/capture_sessions.h"
#include "state/traffic/saved_filters.h"
#include "state/traffic/traffic_store.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
using corvane::testing::LogCapture;
using filter::types::QueryRuleGroup;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::RecordingSystemProxy;

struct SettingsTest : ::testing::Test {
  testing::ScratchHome home;
  base::ManualClock clock;
  const fs::path& dir = home.data_dir();

  testing::Built load(std::shared_ptr<platform::SystemProxy> proxy = nullptr) {
    return testing::build_state(dir, clock, std::move(proxy));
  }
};

// --- start-up load ---

TEST_F(SettingsTest, ProxySettingsAreLoadedWithTheStoredPortUnlessItIsPrivileged) {
  struct Case {
    std::string file;
    uint16_t port;
    bool allow_lan;
    std::vector<std::string> hosts;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {R"({"allowLan":true,"port":80,"tlsPassthroughHosts":["Bank.Example.","*.corp.test"]})",
       4545,
       true,
       {"bank.example", "*.corp.test"},
       {"Persisted proxy port 80 is invalid, falling back to default"}},
      {R"({"allowLan":false,"port":1024})", 1024, false, {}, {}},
      {R"({"allowLan":true})", 4545, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    put_file(dir / "proxy_settings.json", c.file);
    LogCapture logs;
    auto built = load();
    EXPECT_EQ(built.state->proxy_port(), c.port);
    EXPECT_EQ(built.state->allow_lan(), c.allow_lan);
    EXPECT_EQ(built.state->get_tls_passthrough_hosts(), c.hosts);
    EXPECT_EQ(logs.at(spdlog::level::warn), c.warnings);
    EXPECT_TRUE(logs.contains(spdlog::level::info,
                              fmt::format("Loaded proxy settings from config (allow_lan: {}, port: {}, "
                                          "tls_passthrough_hosts: {})",
                                          c.allow_lan, c.port, c.hosts.size())));
    built.state.reset();  // its saves land, and none of them is the settings file
    EXPECT_EQ(file_text(dir / "proxy_settings.json"), c.file);
  }
}

TEST_F(SettingsTest, ASettingsFileWithoutItsRequiredKeyIsSetAsideAndTheDefaultsStay) {
  put_file(dir / "proxy_settings.json", R"({"port":9000})");
  put_file(dir / "mcp_settings.json", R"({"hideSensitiveData":false})");
  LogCapture logs;
  auto built = load();
  EXPECT_EQ(built.state->proxy_port(), 4545);
  EXPECT_FALSE(built.state->mcp_enabled());
  EXPECT_TRUE(built.state->mcp_hide_sensitive_data());
  for (const auto& line : logs.at(spdlog::level::info))
    EXPECT_FALSE(line.starts_with("Loaded proxy settings"));
  const auto names = names_in(dir);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.find(".corrupt-") != std::string::npos; }),
            2);
}

TEST_F(SettingsTest, McpSwitchesAreLoadedAndEveryChangeIsSavedForTheNextStart) {
  put_file(dir / "mcp_settings.json", R"({"enabled":true})");
  {
    LogCapture logs;
    auto built = load();
    EXPECT_TRUE(built.state->mcp_enabled());
    EXPECT_TRUE(built.state->mcp_hide_sensitive_data());
    EXPECT_TRUE(logs.contains(spdlog::level::info,
                              "Loaded MCP settings from config (enabled: true, hide_sensitive_data: true)"));
    built.state->set_mcp_hide_sensitive_data(false);
    EXPECT_EQ(built.state->get_mcp_privacy_settings(), McpPrivacySettings{false});
  }
  EXPECT_EQ(file_text(dir / "mcp_settings.json"),
            "{\n  \"enabled\": true,\n  \"hideSensitiveData\": false\n}");
  auto restarted = load();
  EXPECT_FALSE(restarted.state->mcp_hide_sensitive_data());
  EXPECT_TRUE(restarted.state->mcp_enabled());
}

std::string filter_entry(const std::string& id, const std::string& name, const std::string& rules) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","query":{"id":"g","combinator":"and","rules":[)" +
         rules + R"(]},"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})";
}
const std::string kRule = R"({"id":"r","field":"host","operator":"equals","value":"api.test"})";

TEST_F(SettingsTest, StoredSavedFiltersThatBreakTheRulesAreDroppedOneByOne) {
  const std::string stored =
      "[" + filter_entry("1", "API", kRule) + "," + filter_entry("2", "  api ", kRule) + "," +
      filter_entry("3", "Empty", R"({"id":"g2","combinator":"or","rules":[]})") + "," +
      filter_entry("  ", "Blank id", kRule) + "," + filter_entry("5", " ", kRule) + "," +
      // The name was taken, but its id counts as seen: the next filter with it goes too.
      filter_entry("6", "api", kRule) + "," + filter_entry("6", "Fresh", kRule) + "," +
      filter_entry("7", " Errors ", kRule) + "]";
  put_file(dir / "saved_filters.json", stored);
  LogCapture logs;
  auto built = load();
  const auto filters = built.state->get_saved_filters();
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].id, "1");
  EXPECT_EQ(filters[0].name, "API");
  EXPECT_EQ(filters[1].id, "7");
  EXPECT_EQ(filters[1].name, "Errors");
  EXPECT_EQ(logs.at(spdlog::level::warn),
            (std::vector<std::string>{"Skipping invalid or duplicate saved filter 'api'",
                                      "Skipping invalid or duplicate saved filter 'Empty'",
                                      "Skipping invalid or duplicate saved filter 'Blank id'",
                                      "Skipping invalid or duplicate saved filter ''",
                                      "Skipping invalid or duplicate saved filter 'api'",
                                      "Skipping invalid or duplicate saved filter 'Fresh'"}));
  built.state.reset();
  EXPECT_EQ(file_text(dir / "saved_filters.json"), stored);
}

TEST_F(SettingsTest, TheResetEmptiesTheSavedFiltersAndTheirFile) {
  auto built = load();
  AppState& state = *built.state;
  QueryRuleGroup query;
  query.rules.push_back({filter::types::QueryRule{"r", filter::types::QueryField::Host, "equals",
                                                  filter::types::FilterValue{std::string("a.test")}}});
  ASSERT_TRUE(state.create_saved_filter("Mine", query));
  ASSERT_TRUE(fs::exists(dir / "saved_filters.json"));
  ASSERT_TRUE(state.reset_persisted_data());
  EXPECT_TRUE(state.get_saved_filters().empty());
  EXPECT_FALSE(fs::exists(dir / "saved_filters.json"));
  // The next change writes the file again, from the emptied list.
  ASSERT_TRUE(state.create_saved_filter("mine", query));
  EXPECT_EQ(state.get_saved_filters().size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "saved_filters.json"));
}

// --- saves ---

TEST_F(SettingsTest, ReplacingThePassthroughListSavesTheProxySettingsWithIt) {
  {
    auto built = load();
    built.state->store_allow_lan(true);
    built.state->store_proxy_port(8080);
    ASSERT_TRUE(built.state->set_tls_passthrough_hosts({"https://Bank.Example:443/login, *.corp.test"}));
    EXPECT_FALSE(built.state->set_tls_passthrough_hosts({"a b"}));  // refused: the list in force stays
  }
  EXPECT_EQ(file_text(dir / "proxy_settings.json"),
            "{\n  \"allowLan\": true,\n  \"port\": 8080,\n  \"tlsPassthroughHosts\": [\n    "
            "\"bank.example\",\n    \"*.corp.test\"\n  ]\n}");
  auto restarted = load();
  EXPECT_EQ(restarted.state->proxy_port(), 8080);
  EXPECT_EQ(restarted.state->get_tls_passthrough_hosts(),
            (std::vector<std::string>{"bank.example", "*.corp.test"}));
}

TEST_F(SettingsTest, RuleFileSavesWriteWhatTheEngineHoldsIntoTheActiveWorkspace) {
  base::ThreadBlockingPool pool(1);
  AppStateOptions options;
  options.clock = &clock;
  options.pool = &pool;
  auto state = AppState::create(dir, options);
  models::ThrottleRule rule;
  rule.common.id = "t1";
  rule.common.name = "slow";
  rule.common.url_pattern = "*";
  rule.request_delay_ms = 5;
  ASSERT_TRUE(state->rule_engine()->add(rule));
  state->save_rules_to_file<models::ThrottleRule>();
  state->save_rules_to_file<models::BlockRule>();
  const fs::path folder = state->workspace_dir();
  state.reset();
  const std::string throttles = file_text(folder / "throttle_rules.json");
  EXPECT_TRUE(throttles.starts_with("[\n  {\n    \"id\": \"t1\",\n    \"name\": \"slow\""));
  EXPECT_EQ(file_text(folder / "block_rules.json"), "[]");
}

// Holds what the state posts until the test runs it, in the order the test picks.
struct HeldPool final : base::BlockingPool {
  void post(Job job) override { jobs.push_back(std::move(job)); }
  void run_all() {
    while (!jobs.empty()) {
      Job job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
  std::deque<Job> jobs;
};

// A save writes the settings of its call, not those in force when the pool reaches it, and the
// newest save's settings are those the next start reads.
TEST_F(SettingsTest, NetworkSavesKeepTheSettingsOfTheirCallAndTheNewestWins) {
  HeldPool pool;
  AppStateOptions options;
  options.clock = &clock;
  options.pool = &pool;
  auto state = AppState::create(dir, options);
  pool.run_all();
  const auto ttl = [&] {
    return nlohmann::json::parse(file_text(dir / "network_config.json")).at("dnsNegativeTtl").get<int>();
  };
  const auto with_ttl = [](uint64_t seconds) {
    network::config::NetworkConfig c;
    c.dns_negative_ttl = network::config::Seconds(seconds);
    return c;
  };

  state->set_network_config(with_ttl(20));
  state->save_network_config_to_file();
  state->set_network_config(with_ttl(21));  // in force, not yet saved
  ASSERT_EQ(pool.jobs.size(), 1u);
  pool.run_all();
  EXPECT_EQ(ttl(), 20);

  state->save_network_config_to_file();  // 21
  state->set_network_config(with_ttl(22));
  state->save_network_config_to_file();  // 22
  ASSERT_EQ(pool.jobs.size(), 2u);
  pool.run_all();
  EXPECT_EQ(ttl(), 22);
  state.reset();
  auto restarted = load();
  EXPECT_EQ(restarted.state->network_config()->dns_negative_ttl.count(), 22u);
}

// --- the system proxy ---

TEST_F(SettingsTest, AStaleSystemProxyIsResetOnlyWhenTheRecordSaysSoAndControlIsOn) {
  struct Case {
    std::optional<std::string> file;
    bool control;
    std::expected<void, std::string> answer;
    int resets;
    std::vector<std::string> info;
    std::vector<std::string> errors;
    std::optional<std::string> file_after;  // absent: as it was
  };
  const std::string reset_file = "{\n  \"configured\": false\n}";
  const std::string detected = "Detected stale proxy configuration. Resetting...";
  const std::vector<Case> cases = {
      {std::nullopt, true, {}, 0, {}, {}, {}},
      {R"({"configured":false})", true, {}, 0, {}, {}, {}},
      {R"({"configured":true})", true, {}, 1, {detected, "System proxy reset successfully"}, {}, reset_file},
      {R"({"configured":true})", false, {}, 0, {detected}, {}, {}},
      {R"({"configured":true})",
       true,
       std::unexpected(std::string("networksetup failed")),
       1,
       {detected},
       {"Failed to reset system proxy: networksetup failed"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file") + (c.control ? " control on" : " control off"));
    fs::remove(dir / "proxy_state.json");
    if (c.file) put_file(dir / "proxy_state.json", *c.file);
    auto proxy = std::make_shared<RecordingSystemProxy>();
    proxy->answer = c.answer;
    auto built = load(proxy);
    built.state->set_system_proxy_control(c.control);
    LogCapture logs;
    built.state->cleanup_stale_proxy_on_startup();
    EXPECT_EQ(proxy->resets, c.resets);
    EXPECT_TRUE(proxy->configured.empty());
    // The state's background saves may log meanwhile.
    EXPECT_EQ(logs.at(spdlog::level::info, LogCapture::kDefaultLogger), c.info);
    EXPECT_EQ(logs.at(spdlog::level::err, LogCapture::kDefaultLogger), c.errors);
    if (c.file) {
      EXPECT_EQ(file_text(dir / "proxy_state.json"), c.file_after.value_or(*c.file));
    }
    EXPECT_FALSE(built.state->proxy_configured());
  }
}

TEST_F(SettingsTest, TheSystemProxyRecordFollowsConfigureAndReset) {
  auto proxy = std::make_shared<RecordingSystemProxy>();
  auto built = load(proxy);
  AppState& state = *built.state;
  state.mark_proxy_configured();
  EXPECT_TRUE(state.proxy_configured());
  EXPECT_EQ(file_text(dir / "proxy_state.json"), "{\n  \"configured\": true\n}");
  // A shutdown resets it and records that, so the next start has nothing to do.
  state.reset_system_proxy_if_configured();
  EXPECT_EQ(proxy->resets, 1);
  EXPECT_FALSE(state.proxy_configured());
  EXPECT_EQ(file_text(dir / "proxy_state.json"), "{\n  \"configured\": false\n}");
  state.cleanup_stale_proxy_on_startup();
  EXPECT_EQ(proxy->resets, 1);
}

TEST_F(SettingsTest, AFailedProxyStateWriteIsLoggedAndTheFlagStillChanges) {
  auto built = load();
  LogCapture logs;
  AppState::save_proxy_state_to_file(dir / "missing" / "folder", true);
  ASSERT_EQ(logs.at(spdlog::level::err).size(), 1u);
  EXPECT_TRUE(logs.at(spdlog::level::err)[0].starts_with("Failed to write proxy state: "));
  fs::create_directories(dir / "proxy_state.json" / "in-the-way");
  built.state->mark_proxy_configured();
  EXPECT_TRUE(built.state->proxy_configured());
}

// --- capture sessions ---

struct StateCaptureSessionsTest : SettingsTest {
  testing::Built built = load();
  AppState& state = *built.state;

  std::string record(const std::string& url) {
    models::HttpRequest request;
    request.id = state.traffic().next_request_id();
    request.method = "GET";
    request.url = url;
    request.timestamp = base::Timestamp::now(clock);
    state.traffic().emit_request(request);
    return request.id;
  }
};

TEST_F(StateCaptureSessionsTest, NewRequestsCarryTheOpenSessionAndOnlyThose) {
  const std::string before = record("http://a.test/0");
  auto a = state.start_capture_session("  First  ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->session.name, "First");
  EXPECT_EQ(state.active_capture_session_id(), a->session.id);
  const std::string in_a = record("http://a.test/1");
  auto b = state.start_capture_session("Second");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->previous);
  EXPECT_EQ(b->previous->id, a->session.id);
  EXPECT_TRUE(b->previous->ended_at);
  const std::string in_b = record("http://b.test/1");
  ASSERT_TRUE(state.end_capture_session(std::nullopt));
  const std::string after = record("http://b.test/2");

  EXPECT_EQ(state.request_capture_attribution(before).session_id, std::nullopt);
  EXPECT_EQ(state.request_capture_attribution(in_a).session_id, a->session.id);
  EXPECT_EQ(state.request_capture_attribution(in_b).session_id, b->session.id);
  EXPECT_EQ(state.request_capture_attribution(after).session_id, std::nullopt);
  EXPECT_EQ(state.request_capture_attribution("999"), RequestCaptureAttribution{});
  EXPECT_EQ(state.capture_session(a->session.id)->name, "First");
  EXPECT_EQ(state.end_capture_session(std::nullopt).error(), "No capture session is currently open");
}

TEST_F(StateCaptureSessionsTest, TheSummaryAppliesAFilterOnlyWhenItTestsSomething) {
  auto session = state.start_capture_session("S");
  ASSERT_TRUE(session);
  const std::string id = session->session.id;
  record("http://a.test/1");
  record("http://a.test/2");
  record("http://b.test/1");
  QueryRuleGroup only_a;
  only_a.rules.push_back({filter::types::QueryRule{"r", filter::types::QueryField::Host, "equals",
                                                   filter::types::FilterValue{std::string("a.test")}}});
  QueryRuleGroup muted = only_a;
  muted.muted = true;
  QueryRuleGroup rule_muted = only_a;
  std::get<filter::types::QueryRule>(rule_muted.rules[0].value).muted = true;

  EXPECT_EQ(state.summarize_session_requests(id, std::nullopt).request_count, 3u);
  EXPECT_EQ(state.summarize_session_requests(id, only_a).request_count, 2u);
  EXPECT_EQ(state.summarize_session_requests(id, muted).request_count, 3u);
  EXPECT_EQ(state.summarize_session_requests(id, rule_muted).request_count, 3u);
  EXPECT_EQ(state.summarize_session_requests("unknown", std::nullopt), CaptureSessionTrafficSummary{});
}

}  // namespace
}  // namespace corvane::state
