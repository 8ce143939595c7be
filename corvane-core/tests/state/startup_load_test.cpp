// The start-up load against real files in a temporary HOME: the first start, the legacy move, the
// workspace registry repair, an unreadable registry and a lost one rebuilt from its folders, the SSL
// host merge, the rule loaders, the network settings, and a loader that throws.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <stdexcept>

#include "app_state_support.h"
#include "models/block_rule.h"
#include "models/json_form.h"
#include "network/config.h"
#include "rules/engine.h"
#include "rules/rule_fixtures.h"
#include "state/app_state.h"
#include "state/hosts/ssl_hosts.h"
#include "state/scenarios/scenarios.h"
#include "state/traffic/breakpoints.h"
#include "state/workspaces/workspaces.h"
#include "storage/persistence/faulty_file_ops.h"
#include "storage/persistence/log.h"
#include "storage/persistence/support.h"
#include "support/log_capture.h"
#include "support/tool_switches.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
namespace layer = storage::persistence::testing;
using corvane::testing::LogCapture;
using testing::file_text;
using testing::names_in;
using testing::put_file;
using testing::Unreadable;

constexpr std::string_view kEpoch = "2024-01-01T00:00:00Z";

std::string expected_workspaces(const std::string& id) {
  return "{\n  \"activeId\": \"" + id + "\",\n  \"workspaces\": [\n    {\n      \"id\": \"" + id +
         "\",\n      \"name\": \"Default\",\n      \"createdAt\": \"" + std::string(kEpoch) +
         "\",\n      \"updatedAt\": \"" + std::string(kEpoch) + "\"\n    }\n  ]\n}";
}

std::string refs_text(const std::string& indent, const std::vector<std::string>& breakpoints = {},
                      const std::vector<std::string>& throttles = {}) {
  auto list = [&](const std::vector<std::string>& ids) {
    if (ids.empty()) return std::string("[]");
    std::string out = "[\n";
    for (std::size_t i = 0; i < ids.size(); ++i)
      out += indent + "    \"" + ids[i] + "\"" + (i + 1 < ids.size() ? ",\n" : "\n");
    return out + indent + "  ]";
  };
  return "{\n" + indent + "  \"mapLocal\": [],\n" + indent + "  \"breakpoints\": " + list(breakpoints) +
         ",\n" + indent + "  \"blockList\": [],\n" + indent +
         "  \"networkConditioning\": " + list(throttles) + ",\n" + indent + "  \"scripting\": []\n" + indent +
         "}";
}

std::string expected_new_registry(const std::string& scenario_id,
                                  const std::vector<std::string>& breakpoints = {},
                                  const std::vector<std::string>& throttles = {},
                                  bool breakpoints_enabled = false) {
  const std::string on = breakpoints_enabled ? "true" : "false";
  return "{\n  \"version\": 1,\n  \"activeScenarioId\": \"" + scenario_id +
         "\",\n  \"scenarios\": [\n    {\n" + "      \"id\": \"" + scenario_id +
         "\",\n      \"name\": \"Current setup\",\n      \"ruleRefs\": " +
         refs_text("      ", breakpoints, throttles) +
         ",\n      \"toolStates\": {\n        \"mapLocalEnabled\": false,\n        \"breakpointsEnabled\": " +
         on + ",\n        \"blockListEnabled\": false,\n        \"networkConditioningEnabled\": false,\n" +
         "        \"scriptingEnabled\": false\n      },\n      \"createdAt\": \"" + std::string(kEpoch) +
         "\",\n      \"updatedAt\": \"" + std::string(kEpoch) +
         "\"\n    }\n  ],\n  \"sharedRuleRefs\": " + refs_text("  ") + "\n}";
}

std::string expected_tools(bool breakpoints_enabled = false) {
  return std::string("{\n  \"mapLocalEnabled\": false,\n  \"breakpointsEnabled\": ") +
         (breakpoints_enabled ? "true" : "false") +
         ",\n  \"blockListEnabled\": false,\n  \"networkConditioningEnabled\": false,\n  "
         "\"scriptingEnabled\": "
         "false\n}";
}

std::string breakpoint_rule(const std::string& id, const std::string& name = "n") {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","urlPattern":"*","breakRequest":true,"breakResponse":false,"enabled":true})";
}

std::string throttle_rule(const std::string& id, const std::string& name = "n") {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","urlPattern":"*","enabled":true,"requestDelayMs":5})";
}

struct StartupLoadTest : ::testing::Test {
  testing::ScratchHome home;
  base::ManualClock clock;
  const fs::path& dir = home.data_dir();

  testing::Built load() { return testing::build_state(dir, clock); }
  fs::path folder_of(const AppState& state) const { return dir / "workspaces" / state.active_workspace_id(); }
};

TEST_F(StartupLoadTest, AFirstStartCreatesTheDefaultWorkspaceAndItsCurrentSetup) {
  LogCapture logs;
  auto built = load();
  AppState& state = *built.state;
  built.settle();

  const auto workspaces = state.workspaces();
  ASSERT_EQ(workspaces.size(), 1u);
  const std::string id = workspaces[0].id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // UUID version 4
  EXPECT_EQ(state.active_workspace_id(), id);
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"analytics_distinct_id.txt", "workspaces", "workspaces.json"}));
  EXPECT_EQ(file_text(dir / "workspaces.json"), expected_workspaces(id));

  auto registry = state.scenario_registry(id);
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->scenarios.size(), 1u);
  const std::string scenario = registry->active_scenario_id;
  EXPECT_EQ(registry->scenarios[0].id, scenario);
  EXPECT_EQ(names_in(folder_of(state)), (std::vector<std::string>{"scenarios.json", "tools_enabled.json"}));
  EXPECT_EQ(file_text(folder_of(state) / "scenarios.json"), expected_new_registry(scenario));
  EXPECT_EQ(file_text(folder_of(state) / "tools_enabled.json"), expected_tools());

  EXPECT_EQ(state.active_scenario_metadata(), (ActiveScenarioMetadata{scenario, "Current setup"}));
  EXPECT_EQ(state.tool_states(), models::ScenarioToolStates{});
  EXPECT_EQ(built.intake->bulk_loads, 1);
  EXPECT_EQ(built.intake->active, models::ScenarioRuleRefs{});
  for (const auto& line : logs.at(spdlog::level::info))
    EXPECT_EQ(line.find("from config"), std::string::npos);
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
}

TEST_F(StartupLoadTest, LegacyRuleFilesMoveIntoTheFirstWorkspaceAndAreLoadedFromThere) {
  put_file(dir / "map_local_rules.json", "[]");
  put_file(dir / "breakpoints.json", "[" + breakpoint_rule("bp-1") + "," + breakpoint_rule("bp-2") + "]");
  put_file(dir / "block_rules.json", "[]");
  put_file(dir / "throttle_rules.json", "[" + throttle_rule("th-1") + "]");
  put_file(dir / "script_rules.json", "[]");
  const std::string tools = R"({"mapLocalEnabled":false,"breakpointsEnabled":true,"blockListEnabled":false,)"
                            R"("networkConditioningEnabled":false,"scriptingEnabled":false})";
  put_file(dir / "tools_enabled.json", tools);
  const std::string breakpoints_bytes = file_text(dir / "breakpoints.json");

  LogCapture logs;
  auto built = load();
  AppState& state = *built.state;
  built.settle();

  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"analytics_distinct_id.txt", "workspaces", "workspaces.json"}));
  const fs::path folder = folder_of(state);
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"block_rules.json", "breakpoints.json", "map_local_rules.json",
                                      "scenarios.json", "script_rules.json", "throttle_rules.json",
                                      "tools_enabled.json"}));
  EXPECT_EQ(file_text(folder / "breakpoints.json"), breakpoints_bytes);  // moved, never rewritten

  auto registry = state.scenario_registry(state.active_workspace_id());
  ASSERT_TRUE(registry);
  EXPECT_EQ(file_text(folder / "scenarios.json"),
            expected_new_registry(registry->active_scenario_id, {"bp-1", "bp-2"}, {"th-1"}, true));
  EXPECT_TRUE(state.breakpoints_enabled());
  EXPECT_FALSE(state.map_local_enabled());
  EXPECT_EQ(file_text(folder / "tools_enabled.json"), expected_tools(true));
  EXPECT_EQ(built.intake->added, (std::vector<std::string>{"bp-1", "bp-2", "th-1"}));
  ASSERT_TRUE(built.intake->active);
  EXPECT_EQ(built.intake->active->breakpoints, (std::vector<std::string>{"bp-1", "bp-2"}));

  const auto info = logs.at(spdlog::level::info);
  for (std::string_view line : {"Loaded 0 script rules from config", "Loaded 2 breakpoints from config",
                                "Loaded 0 map-local rules from config", "Loaded 0 block rules from config",
                                "Loaded 1 throttle rules from config"})
    EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
}

TEST_F(StartupLoadTest, AnEmptyWorkspaceListIsAFirstStartLegacyFilesIncluded) {
  put_file(dir / "workspaces.json", R"({"activeId":"gone","workspaces":[]})");
  put_file(dir / "breakpoints.json", "[" + breakpoint_rule("bp-1") + "]");
  auto built = load();
  AppState& state = *built.state;
  ASSERT_EQ(state.workspaces().size(), 1u);
  EXPECT_EQ(state.workspaces()[0].name, "Default");
  EXPECT_TRUE(fs::exists(folder_of(state) / "breakpoints.json"));
  EXPECT_FALSE(fs::exists(dir / "breakpoints.json"));
  EXPECT_EQ(file_text(dir / "workspaces.json"), expected_workspaces(state.active_workspace_id()));
}

TEST_F(StartupLoadTest, AnUnknownActiveIdActivatesTheFirstWorkspaceAndRewritesTheRegistry) {
  const std::string two =
      R"({"activeId":"nope","workspaces":[{"id":"ws-a","name":"A","createdAt":"2023-05-01T10:00:00Z",)"
      R"("updatedAt":"2023-05-02T10:00:00Z"},{"id":"ws-b","name":"B"}],"extra":1})";
  put_file(dir / "workspaces.json", two);
  auto built = load();
  AppState& state = *built.state;
  EXPECT_EQ(state.active_workspace_id(), "ws-a");
  EXPECT_EQ(file_text(dir / "workspaces.json"),
            "{\n  \"activeId\": \"ws-a\",\n  \"workspaces\": [\n    {\n      \"id\": \"ws-a\",\n"
            "      \"name\": \"A\",\n      \"createdAt\": \"2023-05-01T10:00:00Z\",\n"
            "      \"updatedAt\": \"2023-05-02T10:00:00Z\"\n    },\n    {\n      \"id\": \"ws-b\",\n"
            "      \"name\": \"B\",\n      \"createdAt\": \"1970-01-01T00:00:00Z\",\n"
            "      \"updatedAt\": \"1970-01-01T00:00:00Z\"\n    }\n  ]\n}");
  // Every registered workspace gets its folder and its scenario registry.
  EXPECT_TRUE(fs::exists(dir / "workspaces" / "ws-a" / "scenarios.json"));
  EXPECT_TRUE(fs::exists(dir / "workspaces" / "ws-b" / "scenarios.json"));
  EXPECT_TRUE(state.scenario_registry("ws-b"));
}

TEST_F(StartupLoadTest, AMatchingActiveIdLeavesTheRegistryFileUntouched) {
  const std::string one = R"({"workspaces":[{"id":"ws-a","name":"A"}],"activeId":"ws-a"})";
  put_file(dir / "workspaces.json", one);
  auto built = load();
  EXPECT_EQ(built.state->active_workspace_id(), "ws-a");
  EXPECT_EQ(file_text(dir / "workspaces.json"), one);
}

TEST_F(StartupLoadTest, AnUnparsableRegistryIsSetAsideAndTheWorkspaceFoldersRegisteredAgain) {
  put_file(dir / "workspaces.json", R"({"activeId":"ws-a"})");  // "workspaces" is required
  put_file(dir / "workspaces" / "ws-a" / "scenarios.json", "{}");
  auto built = load();
  AppState& state = *built.state;
  ASSERT_EQ(state.workspaces().size(), 1u);
  // Its scenario file tells nothing, so the workspace gets a numbered name; the scenario load then
  // repairs the file as for any workspace.
  EXPECT_EQ(state.workspaces()[0].id, "ws-a");
  EXPECT_EQ(state.workspaces()[0].name, "Recovered workspace 1");
  EXPECT_TRUE(state.scenario_registry("ws-a"));
  std::size_t set_aside = 0;
  for (const auto& name : names_in(dir)) set_aside += name.starts_with("workspaces.json.corrupt-") ? 1 : 0;
  EXPECT_EQ(set_aside, 1u);
}

TEST_F(StartupLoadTest, SavedSslHostsAreMergedByCanonicalTargetAndRewritten) {
  put_file(dir / "ssl_hosts.json",
           R"([{"id":"late","host":"example.com","targetType":"host","enabled":true,)"
           R"("createdAt":"2024-03-01T00:00:00Z","updatedAt":"2024-03-05T00:00:00Z"},)"
           R"({"id":"early","host":"Example.COM.","targetType":"host","enabled":false,)"
           R"("createdAt":"2024-02-01T00:00:00Z","updatedAt":"2024-02-01T00:00:00Z"},)"
           R"({"id":"app","host":"example.com","targetType":"application","enabled":true,)"
           R"("createdAt":"2024-02-02T00:00:00Z","updatedAt":"2024-02-02T00:00:00Z"},)"
           R"({"id":"blank","host":" ... ","targetType":"host","enabled":true,)"
           R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"}])");
  LogCapture logs;
  auto built = load();
  AppState& state = *built.state;
  built.settle();

  auto early = state.ssl_hosts().by_id("early");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->host, "example.com");
  EXPECT_TRUE(early->enabled);
  EXPECT_EQ(early->created_at.to_rfc3339(), "2024-02-01T00:00:00Z");
  EXPECT_EQ(early->updated_at.to_rfc3339(), "2024-03-05T00:00:00Z");
  EXPECT_FALSE(state.ssl_hosts().by_id("late"));
  EXPECT_FALSE(state.ssl_hosts().by_id("blank"));
  EXPECT_TRUE(state.ssl_hosts().by_id("app"));

  const auto info = logs.at(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Loaded 2 SSL hosts from config"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Merged 2 duplicate SSL rules into the ones they repeated"),
            info.end());
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"Dropping a saved SSL rule with an empty target"});
  const std::string saved = file_text(dir / "ssl_hosts.json");
  EXPECT_NE(saved.find("\"id\": \"early\""), std::string::npos);
  EXPECT_EQ(saved.find("\"id\": \"late\""), std::string::npos);
  EXPECT_EQ(saved.find("\"id\": \"blank\""), std::string::npos);
}

TEST_F(StartupLoadTest, SslHostsWithNothingToMergeAreNotRewritten) {
  const std::string one =
      R"([{"id":"a","host":"a.test","targetType":"host","enabled":true,"createdAt":"2024-01-01T00:00:00Z",)"
      R"("updatedAt":"2024-01-01T00:00:00Z"}])";
  put_file(dir / "ssl_hosts.json", one);
  auto built = load();
  built.settle();
  EXPECT_EQ(file_text(dir / "ssl_hosts.json"), one);
  EXPECT_TRUE(built.state->is_ssl_enabled("www.a.test") == false);
  EXPECT_TRUE(built.state->is_ssl_enabled("a.test"));
}

// Files written before names and hosts had their limits: the start neither fails nor loses the
// rest. A workspace keeps its stored name (its rules hang on it); an SSL entry that no CONNECT can
// match is dropped like an empty one, and the file rewritten without it.
TEST_F(StartupLoadTest, StoredNamesAndHostsPastTheirLimitsNeitherFailTheStartNorLoseTheRest) {
  const std::string long_name(150, 'n');
  put_file(dir / "workspaces.json", R"({"activeId":"ws-b","workspaces":[{"id":"ws-a","name":"A\u0000B"},)"
                                    R"({"id":"ws-b","name":")" +
                                        long_name + R"("}]})");
  const std::string entry_tail =
      R"(","targetType":"host","enabled":true,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})";
  put_file(dir / "ssl_hosts.json", R"([{"id":"long","host":")" + std::string(300, 'a') + entry_tail +
                                       R"(,{"id":"nul","host":"a\u0000.test)" + entry_tail +
                                       R"(,{"id":"good","host":"good.test)" + entry_tail + "]");
  LogCapture logs;
  auto built = load();
  built.settle();
  AppState& state = *built.state;
  ASSERT_EQ(state.workspaces().size(), 2u);
  EXPECT_EQ(state.workspaces()[0].name, std::string("A\0B", 3));
  EXPECT_EQ(state.workspaces()[1].name, long_name);
  EXPECT_EQ(state.active_workspace_id(), "ws-b");
  EXPECT_TRUE(state.scenario_registry("ws-a"));
  EXPECT_EQ(state.ssl_hosts().all().size(), 1u);
  EXPECT_TRUE(state.ssl_hosts().by_id("good"));
  EXPECT_EQ(
      logs.at(spdlog::level::warn),
      (std::vector<std::string>{"Dropping a saved SSL rule: An SSL host cannot exceed 253 characters",
                                "Dropping a saved SSL rule: An SSL host cannot contain control characters"}));
  const std::string saved = file_text(dir / "ssl_hosts.json");
  EXPECT_NE(saved.find("good.test"), std::string::npos);
  EXPECT_EQ(saved.find("\"long\""), std::string::npos);
  // A rename still refuses what the stored name holds.
  EXPECT_EQ(state.rename_workspace("ws-a", std::string("C\0D", 3)),
            std::unexpected(std::string("Workspace name cannot contain control characters")));
}

TEST_F(StartupLoadTest, RefusedRulesAreReportedAndTheCountIsWhatTheEngineHolds) {
  put_file(dir / "workspaces.json", R"({"activeId":"ws","workspaces":[{"id":"ws","name":"W"}]})");
  const fs::path folder = dir / "workspaces" / "ws";
  const std::string throttles =
      "[" + throttle_rule("t1") + "," + throttle_rule("t2", "refuse") + "," + throttle_rule("t3") + "]";
  put_file(folder / "throttle_rules.json", throttles);
  put_file(folder / "block_rules.json", "[]");
  LogCapture logs;
  auto built = load();

  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"Skipping invalid throttle rule 't2': refused by the engine"});
  const auto info = logs.at(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Loaded 2 throttle rules from config"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Loaded 0 block rules from config"), info.end());
  for (const auto& line : info) {
    EXPECT_EQ(line.find("script rules from config"), std::string::npos);  // no file, no line
    EXPECT_EQ(line.find("breakpoints from config"), std::string::npos);
  }
  EXPECT_EQ(file_text(folder / "throttle_rules.json"), throttles);
  // The scenario rebuilt for the workspace refers to every rule in the file, refused ones too.
  auto registry = built.state->scenario_registry("ws");
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->scenarios.at(0).rule_refs.network_conditioning,
            (std::vector<std::string>{"t1", "t2", "t3"}));
}

// The rule files load scripts, breakpoints, map local, block list, then conditioning; a refused map
// local rule is dropped without a report, every other kind's is reported.
TEST_F(StartupLoadTest, RefusalsAreReportedInLoadOrderAndAMapLocalOneIsDroppedQuietly) {
  put_file(dir / "workspaces.json", R"({"activeId":"ws","workspaces":[{"id":"ws","name":"W"}]})");
  const fs::path folder = dir / "workspaces" / "ws";
  const auto rule = [](const std::string& id, const std::string& name, const std::string& more = "") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","urlPattern":"*","enabled":true)" + more + "}";
  };
  put_file(folder / "throttle_rules.json", "[" + throttle_rule("t1", "refuse") + "]");
  put_file(folder / "block_rules.json", "[" + rule("b1", "refuse") + "," + rule("b2", "kept") + "]");
  put_file(folder / "map_local_rules.json", "[" + rule("m1", "refuse") + "," + rule("m2", "kept") + "]");
  put_file(folder / "script_rules.json", "[" + rule("s1", "refuse", R"(,"script":"")") + "]");
  LogCapture logs;
  auto built = load();

  EXPECT_EQ(logs.at(spdlog::level::warn),
            (std::vector<std::string>{"Skipping invalid script rule 's1': refused by the engine",
                                      "Skipping invalid block rule 'b1': refused by the engine",
                                      "Skipping invalid throttle rule 't1': refused by the engine"}));
  std::vector<std::string> loaded;
  for (const auto& line : logs.at(spdlog::level::info))
    if (line.starts_with("Loaded ") && line.ends_with(" from config")) loaded.push_back(line);
  EXPECT_EQ(loaded, (std::vector<std::string>{
                        "Loaded 0 script rules from config", "Loaded 1 map-local rules from config",
                        "Loaded 1 block rules from config", "Loaded 0 throttle rules from config"}));
}

TEST_F(StartupLoadTest, StoredNetworkSettingsAreInstalledOnlyWhenValid) {
  {
    put_file(dir / "network_config.json", R"({"noProxyHosts":["corp.test"]})");
    LogCapture logs;
    auto built = load();
    EXPECT_EQ(built.state->network_generation(), 1u);
    EXPECT_EQ(built.state->network_config()->no_proxy_hosts, std::vector<std::string>{"corp.test"});
    const auto info = logs.at(spdlog::level::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Loaded network config from disk"), info.end());
  }
  const std::string invalid = R"({"parentProxy":{"kind":"http","host":"p.test","port":8080,"username":"u"}})";
  put_file(dir / "network_config.json", invalid);
  LogCapture logs;
  auto built = load();
  EXPECT_EQ(built.state->network_generation(), 0u);
  EXPECT_EQ(*built.state->network_config(), network::config::NetworkConfig{});
  EXPECT_EQ(logs.at(spdlog::level::err),
            std::vector<std::string>{"Ignoring invalid network config from disk: parent proxy username and "
                                     "password must either both be set or both be omitted"});
  EXPECT_EQ(file_text(dir / "network_config.json"), invalid);
}

// A value a file's reader refuses is named with the place where reading stopped, for the files read
// through a value tree as for the rest; the file is set aside.
TEST_F(StartupLoadTest, EveryRefusedFileNamesThePlaceOfItsFault) {
  struct Case {
    const char* file;
    const char* text;
    const char* error;
  } cases[] = {
      {"network_config.json", "{\n  \"dnsPositiveTtlMax\": 300.0}",
       "invalid type: floating point `300.0`, expected u64 at line 2 column 28"},
      {"network_config.json", R"({"parentProxy":{"kind":"http","host":"h","port":65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 53"},
      {"client_catalog.json",
       R"([{"kind":"printer","value":"A","displayName":"A","lastSeenAt":"2024-01-01T00:00:00Z"}])",
       "unknown variant `printer`, expected `application` or `remoteIp` at line 1 column 18"},
      {"client_catalog.json",
       R"([{"kind":"application","value":"A","value":"B","displayName":"A","lastSeenAt":"2024-01-01T00:00:00Z"}])",
       "duplicate field `value` at line 1 column 42"},
      {"health_settings.json", "\n [1]",
       "invalid type: sequence, expected struct HealthSettings at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put_file(dir / c.file, c.text);
    LogCapture logs(storage::persistence::logger(), spdlog::level::info);
    auto built = load();
    const std::string prefix =
        "Failed to parse " + (dir / c.file).string() + ": " + c.error + "; quarantined";
    const auto errors = logs.at(spdlog::level::err);
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& line) { return line.starts_with(prefix); }),
              1)
        << ::testing::PrintToString(errors);
    EXPECT_FALSE(fs::exists(dir / c.file));
  }
}

TEST_F(StartupLoadTest, TemporaryFilesOfACrashedRunAreSweptBeforeAnythingIsSaved) {
  put_file(dir / "ssl_hosts.json.corvane-tmp-0b7e7a8e-51c6-4d3a-9a55-7d5f3a4b2c10", "half");
  auto built = load();
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"analytics_distinct_id.txt", "workspaces", "workspaces.json"}));
}

TEST_F(StartupLoadTest, TheStateRuleEngineAnswersTheProxyQuestionsFromTheLoadedRules) {
  put_file(
      dir / "breakpoints.json",
      R"([{"id":"b-req","name":"n","urlPattern":"*","breakRequest":true,"breakResponse":false,"enabled":true},)"
      R"({"id":"b-both","name":"n","urlPattern":"*://both.test/*","breakRequest":true,"breakResponse":true,)"
      R"("enabled":true}])");
  put_file(
      dir / "throttle_rules.json",
      R"([{"id":"t1","name":"n","urlPattern":"*","enabled":true,"requestDelayMs":5,"responseDelayMs":7}])");
  put_file(dir / "tools_enabled.json",
           R"({"mapLocalEnabled":false,"breakpointsEnabled":true,"blockListEnabled":false,)"
           R"("networkConditioningEnabled":true,"scriptingEnabled":false})");
  auto state = AppState::for_tests(dir, &clock);

  EXPECT_EQ(state->should_break("http://a.test/x", "GET", models::BreakpointPhase::Request), "b-req");
  EXPECT_EQ(state->should_break("http://a.test/x", "GET", models::BreakpointPhase::Response), std::nullopt);
  EXPECT_TRUE(state->has_matching_request_breakpoint("http://a.test/x", "GET"));
  EXPECT_TRUE(state->has_matching_response_breakpoint("https://both.test/y", "GET"));
  EXPECT_FALSE(state->has_matching_response_breakpoint("http://a.test/x", "GET"));
  state->track_request_breakpoint_rule("1", "b-req");
  state->track_request_breakpoint_rule("2", "b-both");
  EXPECT_EQ(state->get_tracked_response_breakpoint_rule("1"), std::nullopt);
  EXPECT_EQ(state->get_tracked_response_breakpoint_rule("2"), "b-both");
  EXPECT_EQ(state->get_throttle_delays("http://a.test/x", "GET"), (rules::ThrottleDelays{5, 7}));
  EXPECT_FALSE(state->has_matching_map_local("http://a.test/x", "GET"));

  corvane::state::ToolSwitchesForTests::set(*state, corvane::models::RuleKind::Breakpoints, false);
  EXPECT_EQ(state->should_break("http://a.test/x", "GET", models::BreakpointPhase::Request), std::nullopt);
  EXPECT_EQ(state->get_tracked_response_breakpoint_rule("2"), std::nullopt);
}

TEST_F(StartupLoadTest, ASecondStartKeepsTheWorkspaceAndItsScenario) {
  std::string workspace, scenario, registry_bytes;
  {
    auto first = load();
    first.settle();
    workspace = first.state->active_workspace_id();
    scenario = first.state->scenario_registry(workspace)->active_scenario_id;
    registry_bytes = file_text(folder_of(*first.state) / "scenarios.json");
  }
  auto second = load();
  EXPECT_EQ(second.state->active_workspace_id(), workspace);
  EXPECT_EQ(second.state->scenario_registry(workspace)->active_scenario_id, scenario);
  EXPECT_EQ(file_text(folder_of(*second.state) / "scenarios.json"), registry_bytes);
}

// A registry that is there but cannot be read is no first start: it is moved aside once, so the
// Default made in its place is what the next start finds, not a further one.
struct UnreadableWorkspaceRegistryTest : StartupLoadTest, ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableWorkspaceRegistryTest, IsSetAsideOnceAndTheNextStartKeepsTheDefaultMadeInItsPlace) {
  const fs::path file = dir / "workspaces.json";
  const std::string user_bytes = R"({"activeId":"mine","workspaces":[{"id":"mine","name":"Mine"}]})";
  testing::RefusedOpen refused(file);
  std::optional<storage::persistence::ScopedFileOps> installed;
  if (GetParam() == Unreadable::Folder) {
    fs::create_directories(file / "inside");
  } else {
    put_file(file, user_bytes);
    installed.emplace(refused);
  }
  layer::LogCapture layer_log{storage::persistence::logger(), spdlog::level::info};
  std::string id;
  {
    auto first = load();
    first.settle();
    ASSERT_EQ(first.state->workspaces().size(), 1u);
    EXPECT_EQ(first.state->workspaces()[0].name, "Default");
    id = first.state->active_workspace_id();
  }
  const auto reported = layer_log.lines();
  ASSERT_FALSE(reported.empty());
  const int reason = GetParam() == Unreadable::Folder ? EISDIR : EACCES;
  EXPECT_EQ(reported[0],
            layer::error(fmt::format("Failed to read {}: {}", file.string(), layer::system_text(reason))));
  installed.reset();

  auto second = load();
  EXPECT_EQ(second.state->active_workspace_id(), id);
  EXPECT_EQ(names_in(dir / "workspaces"), std::vector<std::string>{id});
  EXPECT_EQ(file_text(file), expected_workspaces(id));
  std::vector<std::string> kept;
  for (const auto& name : names_in(dir))
    if (name.starts_with("workspaces.json.unreadable-")) kept.push_back(name);
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(names_in(dir));
  if (GetParam() == Unreadable::Folder)
    EXPECT_TRUE(fs::is_directory(dir / kept[0] / "inside"));
  else
    EXPECT_EQ(file_text(dir / kept[0]), user_bytes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableWorkspaceRegistryTest,
                         ::testing::Values(Unreadable::Folder, Unreadable::Refused),
                         testing::unreadable_name);

// A workspace whose active scenario "Checkout" blocks */blocked* with the block list on.
constexpr std::string_view kKeptWorkspace = "7d9f0c2e-4b1a-4c3d-9e8f-0a1b2c3d4e5f";

void put_blocking_workspace(const fs::path& dir) {
  const fs::path folder = dir / "workspaces" / kKeptWorkspace;
  models::BlockRule rule;
  rule.common.id = rule.common.name = "block";
  rule.common.url_pattern = "*/blocked*";
  put_file(folder / "block_rules.json",
           models::json_form::write_pretty(std::vector<models::BlockRule>{rule}));
  models::Scenario checkout;
  checkout.id = "s-checkout";
  checkout.metadata.name = "Checkout";
  checkout.rule_refs.block_list = {"block"};
  checkout.tool_states.block_list = true;
  models::Scenario current;
  current.id = "s-current";
  current.metadata.name = "Current setup";
  models::ScenarioRegistryPayload registry;
  registry.active_scenario_id = checkout.id;
  registry.scenarios = {current, checkout};
  put_file(folder / "scenarios.json", scenarios::registry_file_text(registry));
  put_file(dir / "workspaces.json", R"({"activeId":")" + std::string(kKeptWorkspace) +
                                        R"(","workspaces":[{"id":")" + std::string(kKeptWorkspace) +
                                        R"(","name":"Shop"}]})");
}

// What the proxy answers for the URL from the state's rules: 403 when a block rule refuses it.
int answer_for(const AppState& state, std::string_view url) {
  if (!state.block_list_enabled()) return 200;
  return state.rule_engine()->should_block(url, "GET", {}) ? 403 : 200;
}

// The ways a registry file is lost while the workspace folders stay.
enum class LostRegistry { Corrupt, Empty, Refused, Folder, Fifo, Missing, NoWorkspaces };

std::string lost_registry_name(const ::testing::TestParamInfo<LostRegistry>& info) {
  constexpr std::array<std::string_view, 7> names = {"Corrupt", "Empty",   "Refused",     "Folder",
                                                     "Fifo",    "Missing", "NoWorkspaces"};
  return std::string(names[static_cast<std::size_t>(info.param)]);
}

struct LostRegistryTest : StartupLoadTest, ::testing::WithParamInterface<LostRegistry> {};

TEST_P(LostRegistryTest, IsRebuiltFromTheWorkspaceFoldersAndTheirRulesStillApply) {
  put_blocking_workspace(dir);
  {
    auto intact = AppState::for_tests(dir, &clock);
    ASSERT_EQ(answer_for(*intact, "http://shop.test/blocked"), 403);
  }
  const fs::path file = dir / "workspaces.json";
  testing::RefusedOpen refused(file);
  std::optional<storage::persistence::ScopedFileOps> installed;
  fs::remove(file);
  switch (GetParam()) {
    case LostRegistry::Corrupt:
      put_file(file, R"({"activeId":"7d9f0c2e-4b1a-)");
      break;
    case LostRegistry::Empty:
      put_file(file, "");
      break;
    // Permission bits do not stop root: the open is refused the way a mode-000 file refuses it.
    case LostRegistry::Refused:
      put_file(file, "{}");
      installed.emplace(refused);
      break;
    case LostRegistry::Folder:
      fs::create_directories(file / "inside");
      break;
    case LostRegistry::Fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      break;
    case LostRegistry::Missing:
      break;
    case LostRegistry::NoWorkspaces:
      put_file(file, R"({"activeId":"x","workspaces":[]})");
      break;
  }

  LogCapture logs;
  {
    auto state = AppState::for_tests(dir, &clock);
    EXPECT_EQ(answer_for(*state, "http://shop.test/blocked"), 403);
    EXPECT_EQ(answer_for(*state, "http://shop.test/open"), 200);
    ASSERT_EQ(state->workspaces().size(), 1u);
    EXPECT_EQ(state->workspaces()[0].id, kKeptWorkspace);
    EXPECT_EQ(state->workspaces()[0].name, "Checkout");  // "Current setup" tells nothing
    EXPECT_EQ(state->active_workspace_id(), kKeptWorkspace);
    EXPECT_EQ(names_in(dir / "workspaces"), std::vector<std::string>{std::string(kKeptWorkspace)});
  }
  std::size_t warned = 0;
  for (const auto& line : logs.at(spdlog::level::warn))
    warned += line.find("rebuilt it from 1 workspace folders") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warned, 1u);
  installed.reset();

  // The rebuilt registry is what the next start reads.
  const auto written = read_workspaces_file(file_text(file));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->active_id, kKeptWorkspace);
  auto again = AppState::for_tests(dir, &clock);
  EXPECT_EQ(answer_for(*again, "http://shop.test/blocked"), 403);
}

INSTANTIATE_TEST_SUITE_P(Forms, LostRegistryTest,
                         ::testing::Values(LostRegistry::Corrupt, LostRegistry::Empty, LostRegistry::Refused,
                                           LostRegistry::Folder, LostRegistry::Fifo, LostRegistry::Missing,
                                           LostRegistry::NoWorkspaces),
                         lost_registry_name);

TEST_F(StartupLoadTest, ARebuiltRegistryListsEveryFolderOldestChangeFirstAndActivatesTheNewest) {
  const fs::path root = dir / "workspaces";
  put_file(root / "older" / "block_rules.json", "[]");
  put_file(root / "newer" / "block_rules.json", "[]");
  put_file(root / "plain" / "block_rules.json", "[]");
  put_file(root / "stray.json", "{}");  // not a folder: no workspace
  const auto base_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  auto set_time = [&](const fs::path& folder, std::chrono::hours after) {
    for (const auto& entry : fs::directory_iterator(folder))
      fs::last_write_time(entry.path(), base_time + after);
    fs::last_write_time(folder, base_time + after);
  };
  set_time(root / "older", std::chrono::hours(0));
  set_time(root / "plain", std::chrono::hours(1));
  // A file changed inside a folder counts, though the folder's own time is older.
  set_time(root / "newer", std::chrono::hours(0));
  fs::last_write_time(root / "newer" / "block_rules.json", base_time + std::chrono::hours(2));

  auto built = load();
  const auto workspaces = built.state->workspaces();
  ASSERT_EQ(workspaces.size(), 3u);
  EXPECT_EQ(workspaces[0].id, "older");
  EXPECT_EQ(workspaces[1].id, "plain");
  EXPECT_EQ(workspaces[2].id, "newer");
  EXPECT_EQ(workspaces[0].name, "Recovered workspace 1");
  EXPECT_EQ(workspaces[1].name, "Recovered workspace 2");
  EXPECT_EQ(workspaces[2].name, "Recovered workspace 3");
  EXPECT_EQ(built.state->active_workspace_id(), "newer");
  const auto newer_time = std::chrono::file_clock::to_sys(base_time + std::chrono::hours(2));
  EXPECT_EQ(workspaces[2].updated_at.seconds(),
            std::chrono::duration_cast<std::chrono::seconds>(newer_time.time_since_epoch()).count());
  EXPECT_EQ(workspaces[2].created_at, workspaces[2].updated_at);
  for (const auto& w : workspaces) EXPECT_TRUE(built.state->scenario_registry(w.id)) << w.id;
}

// A reset keeps the workspaces in memory and their folders, empty: the next start is a first start,
// with one "Default", and nothing is "recovered" from the empty folders.
TEST_F(StartupLoadTest, TheStartAfterAResetIsAFirstStart) {
  {
    auto built = load();
    ASSERT_TRUE(built.state->create_workspace("Work"));
    ASSERT_TRUE(built.state->reset_persisted_data());
  }
  LogCapture logs;
  auto built = load();
  const auto workspaces = built.state->workspaces();
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0].name, "Default");
  for (const auto& line : logs.at(spdlog::level::warn)) ADD_FAILURE() << line;
}

// A folder whose name is not UTF-8 is no workspace id: it is skipped with a warning, so the rebuilt
// registry stays readable and later starts keep the names it holds.
TEST_F(StartupLoadTest, ARebuiltRegistrySkipsAFolderWhoseNameIsNotUtf8) {
  const fs::path root = dir / "workspaces";
  put_file(root / "good" / "block_rules.json", "[]");
  put_file(root / "bad\xff\xfe" / "block_rules.json", "[]");
  {
    LogCapture logs;
    auto built = load();
    ASSERT_EQ(built.state->workspaces().size(), 1u);
    EXPECT_EQ(built.state->workspaces()[0].id, "good");
    ASSERT_TRUE(built.state->rename_workspace("good", "Kept"));
    const auto warnings = logs.at(spdlog::level::warn);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [](const std::string& line) { return line.ends_with("its name is not UTF-8"); }));
  }
  auto again = load();
  ASSERT_EQ(again.state->workspaces().size(), 1u);
  EXPECT_EQ(again.state->workspaces()[0].name, "Kept");
  for (const auto& name : names_in(dir)) EXPECT_FALSE(name.starts_with("workspaces.json.corrupt-")) << name;
}

TEST_F(StartupLoadTest, AnExceptionInOneLoaderIsLoggedAndTheRestOfTheLoadGoesOn) {
  storage::persistence::FaultyFileOps faulty;
  // The first file the load opens throws, as a library call below a loader might.
  faulty.before(storage::persistence::FileOp::Open, [&faulty] {
    if (faulty.calls(storage::persistence::FileOp::Open) == 1) throw std::runtime_error("disk on fire");
  });
  // The installation id is there already, so the state's first write is a loader's.
  put_file(dir / "analytics_distinct_id.txt", "0f8fad5b-d9cb-469f-a165-70867728950e");
  storage::persistence::ScopedFileOps installed(faulty);
  LogCapture logs;
  testing::Built built;
  ASSERT_NO_THROW(built = load());
  std::size_t reported = 0;
  for (const auto& line : logs.at(spdlog::level::err))
    reported += line.find("disk on fire") != std::string::npos ? 1 : 0;
  EXPECT_EQ(reported, 1u);
  ASSERT_EQ(built.state->workspaces().size(), 1u);
  EXPECT_TRUE(built.state->scenario_registry(built.state->active_workspace_id()));
}

}  // namespace
}  // namespace corvane::state

namespace corvane::state {
namespace {

TEST(WorkspaceReload, EmptiesTheEngineAndLoadsTheActiveWorkspacesFilesSkippingRefusedRules) {
  testing::ScratchHome home;
  base::ManualClock clock;
  auto state = AppState::for_tests(home.data_dir(), &clock);
  ASSERT_TRUE(state->rule_engine()->add(rules::testing::throttle("stale", "*", 1, 1)));
  const auto folder = state->workspace_dir();
  testing::put_file(folder / "block_rules.json",
                    R"([{"id":"ok","name":"n","urlPattern":"*://ok.test/*","enabled":true},)"
                    R"({"id":"bad","name":"n","urlPattern":"***","enabled":true},)"
                    R"({"id":"long","name":"n","urlPattern":")" +
                        std::string(8193, 'x') + R"(","enabled":true}])");
  testing::put_file(folder / "throttle_rules.json", "[" + throttle_rule("fresh") + "]");
  state->reload_active_workspace_rules();
  const auto& engine = *state->rule_engine();
  ASSERT_EQ(engine.list<models::BlockRule>().size(), 1U);
  EXPECT_EQ(engine.list<models::BlockRule>()[0].common.id, "ok");
  ASSERT_EQ(engine.list<models::ThrottleRule>().size(), 1U);
  EXPECT_EQ(engine.list<models::ThrottleRule>()[0].common.id, "fresh");
}

}  // namespace
}  // namespace corvane::state
