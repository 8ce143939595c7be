// Scenarios against real files in a temporary HOME: the lifecycle's validation and events,
// activation with its report and preview, tool flags, pass-through and SSL prerequisites, the
// registry's reference operations, and writes that fail the operation or are only logged.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "models/json_text_read.h"
#include "state/app_state_fields.h"
#include "state/hosts/passthrough.h"
#include "state/hosts/ssl_hosts.h"
#include "state/scenarios/scenarios.h"
#include "state/workspaces/annotations.h"
#include "state/workspaces/workspace_fixture.h"
#include "storage/persistence/faulty_file_ops.h"
#include "storage/persistence/log.h"
#include "support/log_capture.h"

namespace corvane::state {
namespace {

namespace fs = std::filesystem;
namespace persistence = storage::persistence;
using corvane::testing::LogCapture;
using models::RuleKind;
using models::ScenarioMetadata;
using testing::file_text;
using testing::put_file;

ScenarioMetadata meta(std::string name, std::optional<std::string> criteria = std::nullopt,
                      std::optional<std::string> outcome = std::nullopt,
                      std::optional<std::string> ticket = std::nullopt) {
  return ScenarioMetadata{std::move(name), std::move(criteria), std::move(outcome), std::move(ticket)};
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ScenarioMetadataValidation, Table) {
  struct Case {
    ScenarioMetadata in;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {meta(repeated("\xc3\xa4", 100)), ""},
      {meta(repeated("x", 101)), "Scenario name cannot exceed 100 characters"},
      {meta("   "), "Scenario name cannot be empty"},
      {meta(std::string("a\0b", 3)), "Scenario name cannot contain control characters"},
      {meta("tab\there"), "Scenario name cannot contain control characters"},
      {meta("a/b"), ""},
      {meta("n", repeated("a", 10000)), ""},
      {meta("n", repeated("a", 10001)), "Acceptance criteria cannot exceed 10000 characters"},
      {meta("n", std::nullopt, repeated("a", 10001)), "Expected outcome cannot exceed 10000 characters"},
      {meta("n", std::nullopt, std::nullopt, "ftp://example.com/x"), "Ticket URL must use HTTP or HTTPS"},
      {meta("n", std::nullopt, std::nullopt, "not a url"), "Ticket URL must be a valid HTTP(S) URL"},
      {meta("n", std::nullopt, std::nullopt, " HTTPS://Example.com/T-1 "), ""},
      // The first failing field answers.
      {meta("", repeated("a", 10001)), "Scenario name cannot be empty"},
  };
  for (const auto& c : cases) {
    const auto got = scenarios::validate_scenario_metadata(c.in);
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.in.name.substr(0, 10);
  }
  const auto kept = scenarios::validate_scenario_metadata(
      meta(" Two  words ", " ", "  done ", " HTTPS://Example.com/T-1 "));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Two  words");
  EXPECT_EQ(kept->acceptance_criteria, std::nullopt);
  EXPECT_EQ(kept->expected_outcome, "done");
  EXPECT_EQ(kept->ticket_url, "HTTPS://Example.com/T-1");
}

TEST(Annotations, TagsAndSslPrerequisites) {
  std::map<std::string, std::string> tags{{" env", "late"}, {"env", " early "}, {"  ", "dropped"}};
  EXPECT_EQ(annotations::normalize_tags(tags), (std::map<std::string, std::string>{{"env", "early"}}));
  EXPECT_EQ(annotations::normalize_tags({{"a\tb", "x"}}).error(), "Tag 'a\tb' contains control characters");
  EXPECT_EQ(annotations::normalize_tags({{"k", "a\nb"}}).error(), "Tag 'k' contains control characters");
  EXPECT_EQ(annotations::normalize_tags({{repeated("k", 61), ""}}).error(),
            "Tag key '" + repeated("k", 61) + "' exceeds 60 characters");
  std::map<std::string, std::string> many;
  for (int i = 0; i < 33; ++i) many[std::to_string(i)] = "";
  EXPECT_EQ(annotations::normalize_tags(many).error(), "tags accepts at most 32 entries (received 33)");
  EXPECT_EQ(annotations::normalize_ssl_prerequisites({"API.example.com.", "api.example.com", "*.x.org"}),
            (std::vector<std::string>{"api.example.com", "*.x.org"}));
  EXPECT_EQ(annotations::normalize_ssl_prerequisites(std::vector<std::string>(65, "a")).error(),
            "sslPrerequisites accepts at most 64 entries (received 65)");
  const std::string label63(63, 'a');
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
  EXPECT_TRUE(annotations::normalize_ssl_prerequisites({host253 + ".", "*." + label63 + ".org"}));
  EXPECT_EQ(annotations::normalize_ssl_prerequisites({std::string(1'000'000, 'a')}).error(),
            "sslPrerequisites entries cannot exceed 253 characters");
  EXPECT_EQ(annotations::normalize_ssl_prerequisites({label63 + "a.org"}).error(),
            "sslPrerequisites entries cannot have a label over 63 characters");
}

TEST(RuleReferences, Operations) {
  std::vector<std::string> list{"a", "b"};
  EXPECT_FALSE(scenarios::update_reference(list, "a", true));
  EXPECT_TRUE(scenarios::update_reference(list, "c", true));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(scenarios::update_reference(list, "x", false));
  list.push_back("a");
  EXPECT_TRUE(scenarios::update_reference(list, "a", false));
  EXPECT_EQ(list, (std::vector<std::string>{"b", "c"}));

  models::ScenarioRegistryPayload registry;
  registry.shared_rule_refs.block_list = {"r"};
  registry.scenarios.resize(2);
  registry.scenarios[0].rule_refs.block_list = {"r", "s"};
  registry.scenarios[1].rule_refs.breakpoints = {"r"};
  EXPECT_TRUE(scenarios::refs_contain_any(registry.scenarios[1].rule_refs, {{RuleKind::Breakpoints, "r"}}));
  EXPECT_FALSE(scenarios::refs_contain_any(registry.scenarios[1].rule_refs, {{RuleKind::BlockList, "r"}}));
  EXPECT_FALSE(scenarios::refs_contain_any(registry.scenarios[1].rule_refs, {}));
  EXPECT_TRUE(scenarios::remove_reference_from_registry(registry, RuleKind::BlockList, "r"));
  EXPECT_TRUE(registry.shared_rule_refs.block_list.empty());
  EXPECT_EQ(registry.scenarios[0].rule_refs.block_list, std::vector<std::string>{"s"});
  EXPECT_EQ(registry.scenarios[1].rule_refs.breakpoints, std::vector<std::string>{"r"});
  EXPECT_FALSE(scenarios::remove_reference_from_registry(registry, RuleKind::BlockList, "r"));
  EXPECT_TRUE(scenarios::remove_references_from_registry(registry, {{RuleKind::Breakpoints, "r"}}));
  EXPECT_EQ(scenarios::flattened_refs(registry.scenarios[0].rule_refs),
            (scenarios::RefSet{{RuleKind::BlockList, "s"}}));
}

struct ScenariosTest : testing::WorkspaceFixture {
  std::string ws;
  std::string first_scenario;
  ScenariosTest() {
    start();
    ws = state->active_workspace_id();
    first_scenario = *state->workspace_active_scenario_id(ws);
  }
  models::ScenarioRegistryPayload registry() const { return *state->scenario_registry(ws); }
  fs::path registry_file() const { return folder(ws) / "scenarios.json"; }
  models::ScenarioRegistryPayload on_disk() const {
    return *scenarios::read_registry_file(file_text(registry_file()));
  }
  std::string add(const std::string& name, scenarios::ScenarioDraft draft = {}) {
    auto s = state->create_scenario_with(ws, meta(name), draft);
    EXPECT_TRUE(s) << s.error();
    return s ? s->id : "";
  }
};

TEST_F(ScenariosTest, CreateUpdateDuplicateAndTheirRefusals) {
  sink->clear();
  const auto created = state->create_scenario(ws, meta(" Checkout ", "  ", "works", "http://t/1"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->metadata, meta("Checkout", std::nullopt, "works", "http://t/1"));
  EXPECT_EQ(created->tool_states, (models::ScenarioToolStates{true, true, true, true, true}));
  EXPECT_EQ(registry().active_scenario_id, first_scenario);
  EXPECT_EQ(on_disk(), registry());
  EXPECT_EQ(event_names(), std::vector<std::string>{"scenarios:updated"});
  EXPECT_EQ(sink->menu_changes(), 1u);

  EXPECT_EQ(state->create_scenario(ws, meta("CHECKOUT")).error(),
            "Scenario names must be unique within a Workspace");
  EXPECT_EQ(state->create_scenario("nope", meta("x")).error(), "Workspace not found");
  // Its own name in another case is no clash; a name in use is, even for an unknown id.
  EXPECT_TRUE(state->update_scenario(ws, created->id, meta("checkout")));
  EXPECT_EQ(state->update_scenario(ws, "nope", meta("Current Setup")).error(),
            "Scenario names must be unique within a Workspace");
  EXPECT_EQ(state->update_scenario(ws, "nope", meta("Fresh")).error(), "Scenario not found");
  // Updating with a name only clears the optional texts.
  EXPECT_EQ(registry().scenarios[1].metadata, meta("checkout"));

  ASSERT_TRUE(state->set_scenario_tags(ws, created->id, {{" team ", " web "}}));
  ASSERT_TRUE(state->set_scenario_ssl_prerequisites(ws, created->id, {"API.test."}));
  const auto copy = state->duplicate_scenario(ws, created->id, "Copy");
  ASSERT_TRUE(copy);
  const auto source = registry().scenarios[1];
  EXPECT_EQ(copy->tags, (std::map<std::string, std::string>{{"team", "web"}}));
  EXPECT_EQ(copy->ssl_prerequisites, std::vector<std::string>{"api.test"});
  EXPECT_EQ(copy->tool_states, source.tool_states);
  EXPECT_EQ(registry().scenarios.back().id, copy->id);
  EXPECT_EQ(state->duplicate_scenario(ws, created->id, "copy").error(),
            "Scenario names must be unique within a Workspace");
  EXPECT_EQ(state->duplicate_scenario(ws, "nope", "Other").error(), "Scenario not found");
}

TEST_F(ScenariosTest, DeleteRefusesTheLastAndMovesTheActiveOneOn) {
  EXPECT_EQ(state->delete_scenario(ws, "nope").error(), "Cannot delete the last Scenario in a Workspace");
  const std::string second = add("Second");
  EXPECT_EQ(state->delete_scenario(ws, "nope").error(), "Scenario not found");
  ASSERT_TRUE(state->activate_scenario(ws, second));
  sink->clear();
  ASSERT_TRUE(state->delete_scenario(ws, second));
  EXPECT_EQ(registry().active_scenario_id, first_scenario);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"tools:enabled-updated", "tools:map-local-updated",
                                      "tools:breakpoints-updated", "tools:block-rules-updated",
                                      "tools:throttle-rules-updated", "tools:script-rules-updated",
                                      "scenario:switched", "scenarios:updated"}));
  // The migrated first scenario has every tool off; "Second" had them on.
  EXPECT_EQ(state->tool_states(), models::ScenarioToolStates{});
}

TEST_F(ScenariosTest, RenamingTheActiveScenarioAnnouncesTheSwitchFirst) {
  sink->clear();
  ASSERT_TRUE(state->update_scenario(ws, first_scenario, meta("Renamed")));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"scenario:switched", "scenarios:updated"}));
  EXPECT_EQ(sink->payloads_of("scenario:switched")[0], R"({"workspaceId":")" + ws + R"(","scenarioId":")" +
                                                           first_scenario + R"(","scenarioName":"Renamed"})");
}

TEST_F(ScenariosTest, ActivationSwitchesRulesToolsAndPolicyAndReports) {
  ASSERT_TRUE(engine().add(block_rule("b1")));
  ASSERT_TRUE(engine().add(block_rule("b2")));
  scenarios::ScenarioDraft draft;
  draft.tool_states = models::ScenarioToolStates{true, false, false, true, true};
  draft.passthrough = models::ScenarioPassthrough{models::PassthroughMode::DenyAll, {"Api.Test"}};
  draft.ssl_prerequisites = {"secure.test", "*.wild.test"};
  const std::string other = add("Other", draft);
  {
    std::lock_guard lock(state->workspace_write_lock());
    // Assignment is not this module's: the reference goes in through the registry's own editor.
    auto& registries = state->fields().scenario_registries;
    std::unique_lock registries_lock(state->fields().scenario_registries_mu);
    auto& r = registries.at(ws);
    r.scenarios[1].rule_refs.block_list = {"b1", "b2"};
  }
  models::SslHost wild;
  wild.id = "w";
  wild.host = "*.wild.test";
  wild.enabled = true;
  ASSERT_TRUE(state->ssl_hosts().add(wild));

  sink->clear();
  auto report = state->activate_scenario(ws, other);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report,
            (scenarios::ScenarioActivationReport{
                other,
                "Other",
                "denyAll",
                "scenario",
                {"secure.test"},
                {"Block List is switched off, so the 2 Block List rules in this Scenario will not fire."}}));
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"tools:enabled-updated", "tools:map-local-updated",
                                      "tools:breakpoints-updated", "tools:block-rules-updated",
                                      "tools:throttle-rules-updated", "tools:script-rules-updated",
                                      "scenarios:updated", "scenario:switched"}));
  EXPECT_EQ(state->tool_states(), *draft.tool_states);
  EXPECT_EQ(on_disk().active_scenario_id, other);
  EXPECT_EQ(models::json_form::from_json_text<models::ToolsEnabledConfig>(
                file_text(folder(ws) / "tools_enabled.json"))
                ->switches,
            *draft.tool_states);
  EXPECT_EQ(state->passthrough().current()->allow_hosts, std::vector<std::string>{"api.test"});

  // Again: nothing written or sent, a fresh report all the same.
  const auto text = file_text(registry_file());
  sink->clear();
  auto again = state->activate_scenario(ws, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *report);
  EXPECT_TRUE(sink->emitted().empty());
  EXPECT_EQ(file_text(registry_file()), text);

  // Back to the first scenario, which declares nothing: the scenario's policy goes.
  auto back = state->activate_scenario(ws, first_scenario);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->passthrough_mode, "allow");
  EXPECT_EQ(back->passthrough_source, "default");
  EXPECT_TRUE(back->warnings.empty());

  EXPECT_EQ(state->activate_scenario(ws, "nope").error(), "Scenario not found");
  const std::string b = state->create_workspace("B")->id;
  EXPECT_EQ(state->activate_scenario(ws, other).error(),
            "Activate the Workspace before activating one of its Scenarios");
  EXPECT_EQ(state->workspace_active_scenario_id(ws), first_scenario);
  (void)b;
}

TEST(ToolWarnings, OneLinePerSwitchedOffKindWithReferences) {
  scenarios::EffectiveState state;
  state.refs.breakpoints = {"one"};
  state.refs.scripting = {"a", "b", "c"};
  state.refs.map_local = {"on"};
  state.tools.map_local = true;
  EXPECT_EQ(scenarios::tool_warnings(state),
            (std::vector<std::string>{
                "Breakpoint is switched off, so the 1 Breakpoint rule in this Scenario will not fire.",
                "Scripting is switched off, so the 3 Scripting rules in this Scenario will not fire."}));
}

TEST_F(ScenariosTest, PreviewCountsReferencesAndToolsAndChangesNothing) {
  scenarios::ScenarioDraft draft;
  draft.tool_states = models::ScenarioToolStates{true, false, false, false, false};
  const std::string other = add("Other", draft);
  {
    std::unique_lock registries_lock(state->fields().scenario_registries_mu);
    auto& r = state->fields().scenario_registries.at(ws);
    r.shared_rule_refs.block_list = {"shared"};
    r.scenarios[0].rule_refs.block_list = {"shared", "only-now"};
    r.scenarios[1].rule_refs.map_local = {"m1", "m2"};
  }
  const auto before = registry();
  auto preview = state->preview_scenario_activation(ws, other);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->enabled_rule_count, 2u);
  EXPECT_EQ(preview->disabled_rule_count, 1u);
  EXPECT_EQ(preview->enabled_tools, std::vector<RuleKind>{RuleKind::MapLocal});
  EXPECT_TRUE(preview->disabled_tools.empty());
  EXPECT_EQ(preview->warnings,
            std::vector<std::string>{
                "Block List is switched off, so the 1 Block List rule in this Scenario will not fire."});
  EXPECT_EQ(registry(), before);

  auto same = state->preview_scenario_activation(ws, first_scenario);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->enabled_rule_count + same->disabled_rule_count, 0u);
  EXPECT_TRUE(same->enabled_tools.empty() && same->disabled_tools.empty());
  std::string json;
  models::json_form::append_compact(json, *same);
  EXPECT_NE(json.find(R"("shadowedRules":[])"), std::string::npos) << json;
  EXPECT_EQ(json.find("passthrough"), std::string::npos) << json;

  EXPECT_EQ(state->preview_scenario_activation("nope", other).error(), "Workspace not found");
  EXPECT_EQ(state->preview_scenario_activation(ws, "nope").error(), "Scenario not found");
}

TEST_F(ScenariosTest, ToolFlagsFollowWhereTheScenarioIs) {
  const std::string other = add("Other");
  // The active scenario of the active workspace: the switch and both files follow.
  ASSERT_TRUE(state->set_tool_enabled_for_scenario({}, {}, RuleKind::BlockList, true));
  EXPECT_TRUE(state->block_list_enabled());
  EXPECT_TRUE(on_disk().scenarios[0].tool_states.block_list);
  // A scenario that is not active: only its registry changes.
  const auto tools_text = file_text(folder(ws) / "tools_enabled.json");
  ASSERT_TRUE(state->set_scenario_tool_enabled(ws, other, RuleKind::Scripting, false));
  EXPECT_FALSE(on_disk().scenarios[1].tool_states.scripting);
  EXPECT_EQ(file_text(folder(ws) / "tools_enabled.json"), tools_text);

  // The active scenario of another workspace: its files, not the switches.
  const std::string b = state->create_workspace("B")->id;
  ASSERT_TRUE(state->switch_workspace(ws));
  const auto switches = state->tool_states();
  ASSERT_TRUE(state->set_workspace_tool_enabled(b, RuleKind::MapLocal, true));
  EXPECT_EQ(state->tool_states(), switches);
  EXPECT_TRUE(state->load_workspace_tools_enabled(b).map_local);
  EXPECT_TRUE(state->scenario_registry(b)->scenarios[0].tool_states.map_local);

  EXPECT_EQ(state->set_scenario_tool_enabled(ws, "nope", RuleKind::MapLocal, true).error(),
            "Scenario not found");
  EXPECT_EQ(state->set_scenario_tool_enabled("nope", other, RuleKind::MapLocal, true).error(),
            "Workspace not found");
  EXPECT_EQ(state->set_workspace_tool_enabled("nope", RuleKind::MapLocal, true).error(),
            "Workspace not found");
}

// Every write of an activation fails in turn. The registry's is the first: it fails the activation
// and the old scenario stays active; the others only follow it and are logged, the operation
// succeeding with memory changed. No file is torn.
TEST_F(ScenariosTest, FailedWritesOfActivationFailItOnlyForTheRegistry) {
  const std::string other = add("Other");
  const std::string ids[] = {other, first_scenario};
  for (std::size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    for (const auto& target : ids) {
      const std::string was = registry().active_scenario_id;
      persistence::FaultyFileOps faulty;
      faulty.fail_nth(persistence::FileOp::Rename, n, EIO);
      LogCapture logs;
      LogCapture layer_logs(persistence::logger(), spdlog::level::err);
      std::expected<scenarios::ScenarioActivationReport, std::string> answer;
      {
        persistence::ScopedFileOps installed(faulty);
        answer = state->activate_scenario(ws, target);
      }
      if (n == 1 && was != target) {
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("Failed to write Scenario registry: ")) << answer.error();
        EXPECT_EQ(registry().active_scenario_id, was);
        EXPECT_EQ(on_disk().active_scenario_id, was);
        ASSERT_TRUE(state->activate_scenario(ws, target));
      } else {
        ASSERT_TRUE(answer) << answer.error();
        if (was != target) {
          EXPECT_FALSE(logs.at(spdlog::level::err).empty() && layer_logs.at(spdlog::level::err).empty());
        }
      }
      EXPECT_EQ(registry().active_scenario_id, target);
      EXPECT_TRUE(scenarios::read_registry_file(file_text(registry_file())));
      EXPECT_TRUE(models::json_form::from_json_text<models::ToolsEnabledConfig>(
          file_text(folder(ws) / "tools_enabled.json")));
    }
  }
}

template <class T>
std::optional<std::string> error_of(const std::expected<T, std::string>& answer) {
  if (answer) return std::nullopt;
  return answer.error();
}

// A "scenarios.json" that cannot be written fails each of these operations with the write's
// message and leaves the registry, the live switches, the pass-through policy and the events as
// they were: the answer never tells of a change the next start would not find. Done again once
// the file can be written, each succeeds, which also shows nothing of the failed attempt stayed.
TEST_F(ScenariosTest, ScenarioChangesWhoseRegistryCannotBeWrittenFailAndAreUndone) {
  const std::string other = add("Other");
  const std::string spare = add("Spare");
  ASSERT_TRUE(engine().add(block_rule("b1")));
  ASSERT_TRUE(engine().add(block_rule("b2")));
  const models::RuleAssignmentTarget on_other{models::RuleAssignmentTarget::Scenario{other}};
  ASSERT_TRUE(state->set_rule_assignment(ws, RuleKind::BlockList, "b1", on_other, true));
  const models::RuleAssignmentTarget on_active{models::RuleAssignmentTarget::Scenario{first_scenario}};
  const models::ScenarioPassthrough deny{models::PassthroughMode::DenyAll, {"a.test"}};
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> run;
  };
  const Case cases[] = {
      {"update of the active scenario",
       [&] { return error_of(state->update_scenario(ws, first_scenario, meta("Renamed"))); }},
      {"duplicate", [&] { return error_of(state->duplicate_scenario(ws, other, "Copy")); }},
      {"tags",
       [&] {
         return error_of(state->set_scenario_tags(ws, other, {{"team", "web"}}));
       }},
      {"pass-through of the active scenario",
       [&] { return error_of(state->set_scenario_passthrough(ws, first_scenario, deny)); }},
      {"SSL prerequisites",
       [&] { return error_of(state->set_scenario_ssl_prerequisites(ws, other, {"api.test"})); }},
      {"tool flag of the live scenario",
       [&] { return error_of(state->set_tool_enabled_for_scenario({}, {}, RuleKind::BlockList, true)); }},
      {"tool flag of another scenario",
       [&] { return error_of(state->set_scenario_tool_enabled(ws, other, RuleKind::Scripting, false)); }},
      {"rule assignment to the active scenario",
       [&] { return error_of(state->set_rule_assignment(ws, RuleKind::BlockList, "b2", on_active, true)); }},
      {"reference swap",
       [&] {
         return error_of(state->swap_scenario_rule_reference(ws, other, RuleKind::BlockList, "b1", "b2"));
       }},
      {"create", [&] { return error_of(state->create_scenario(ws, meta("Created"))); }},
      {"delete", [&] { return error_of(state->delete_scenario(ws, spare)); }},
      {"activation", [&] { return error_of(state->activate_scenario(ws, other)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = registry();
    ASSERT_EQ(on_disk(), before);
    const auto switches = state->tool_states();
    const auto policy = *state->passthrough().current();
    const auto tools_text = file_text(folder(ws) / "tools_enabled.json");
    fs::remove(registry_file());
    fs::create_directory(registry_file());
    sink->clear();
    const auto failed = c.run();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("Failed to write Scenario registry: ")) << *failed;
    EXPECT_EQ(registry(), before);
    EXPECT_EQ(state->tool_states(), switches);
    EXPECT_EQ(*state->passthrough().current(), policy);
    EXPECT_EQ(file_text(folder(ws) / "tools_enabled.json"), tools_text);
    EXPECT_EQ(event_names(), std::vector<std::string>{});

    fs::remove(registry_file());
    EXPECT_EQ(c.run(), std::nullopt);
    EXPECT_NE(registry(), before);
    EXPECT_EQ(on_disk(), registry());
  }
}

// The tool-state file only mirrors the registry: when it cannot be written the switch still
// succeeds, is in "scenarios.json" and live, and the log tells of the failure and of no save.
TEST_F(ScenariosTest, AToolStateMirrorThatCannotBeWrittenIsLoggedAndTheSwitchStands) {
  const fs::path mirror = folder(ws) / "tools_enabled.json";
  fs::remove(mirror);
  fs::create_directory(mirror);
  LogCapture logs;
  ASSERT_TRUE(state->set_tool_enabled_for_scenario({}, {}, RuleKind::BlockList, true));
  EXPECT_TRUE(state->block_list_enabled());
  EXPECT_TRUE(on_disk().scenarios[0].tool_states.block_list);
  EXPECT_EQ(logs.find(spdlog::level::err, "Failed to write tools enabled compatibility mirror: ").size(), 1u);
  EXPECT_EQ(logs.find(spdlog::level::info, "Saved tools enabled").size(), 0u);
  EXPECT_TRUE(fs::is_directory(mirror));
}

TEST_F(ScenariosTest, PassthroughOfTheActiveScenarioAppliesAtOnceAndOthersOnlyStore) {
  const std::string other = add("Other");
  std::vector<std::string> hosts(65, "a.test");
  EXPECT_EQ(state
                ->set_scenario_passthrough(
                    ws, other, models::ScenarioPassthrough{models::PassthroughMode::DenyAll, hosts})
                .error(),
            "allowHosts accepts at most 64 entries (received 65)");
  ASSERT_TRUE(state->set_scenario_passthrough(
      ws, other, models::ScenarioPassthrough{models::PassthroughMode::DenyAll, {"a.test", "A.test"}}));
  EXPECT_EQ(registry().scenarios[1].passthrough->allow_hosts, std::vector<std::string>{"a.test"});
  EXPECT_EQ(state->passthrough().current()->source, PassthroughSource::Default);
  ASSERT_TRUE(state->set_scenario_passthrough(
      ws, first_scenario, models::ScenarioPassthrough{models::PassthroughMode::DenyUnmatched, {}}));
  EXPECT_EQ(state->passthrough().current()->mode, models::PassthroughMode::DenyUnmatched);
  ASSERT_TRUE(state->set_scenario_passthrough(ws, first_scenario, std::nullopt));
  EXPECT_EQ(*state->passthrough().current(), PassthroughPolicy{});
  EXPECT_EQ(state->set_scenario_passthrough(ws, "nope", std::nullopt).error(), "Scenario not found");
}

TEST_F(ScenariosTest, MembershipAndRuleExistence) {
  const std::string other = add("Other");
  {
    std::unique_lock registries_lock(state->fields().scenario_registries_mu);
    auto& r = state->fields().scenario_registries.at(ws);
    r.shared_rule_refs.block_list = {"s"};
    r.scenarios[0].rule_refs.block_list = {"x", "x"};
    r.scenarios[1].rule_refs.block_list = {"x"};
  }
  const auto index = state->rule_membership_for_workspace(ws, RuleKind::BlockList);
  EXPECT_EQ(index.scenarios_by_rule.at("x"),
            (std::vector<std::string>{first_scenario, first_scenario, other}));
  EXPECT_EQ(index.shared, (std::set<std::string, std::less<>>{"s"}));
  EXPECT_TRUE(state->rule_membership_for_workspace("nope", RuleKind::BlockList).scenarios_by_rule.empty());

  ASSERT_TRUE(engine().add(block_rule("live")));
  EXPECT_TRUE(state->workspace_rule_exists(ws, RuleKind::BlockList, "live"));
  EXPECT_FALSE(state->workspace_rule_exists(ws, RuleKind::Breakpoints, "live"));
  const std::string b = state->create_workspace("B")->id;
  EXPECT_TRUE(state->workspace_rule_exists(ws, RuleKind::BlockList, "live"));  // now from its file
  EXPECT_FALSE(state->workspace_rule_exists(b, RuleKind::BlockList, "live"));
}

// --- the registry at start-up ---

struct RegistryLoadTest : testing::WorkspaceFixture {
  fs::path file() const { return folder("ws") / "scenarios.json"; }
  RegistryLoadTest() {
    put_file(dir() / "workspaces.json", R"({"activeId":"ws","workspaces":[{"id":"ws","name":"W"}]})");
  }
};

std::string bare_scenario_json(const std::string& id, const std::string& name) {
  return R"({"id":")" + id + R"(","name":")" + name +
         R"(","toolStates":{"mapLocalEnabled":false,"breakpointsEnabled":false,"blockListEnabled":false,)"
         R"("networkConditioningEnabled":false,"scriptingEnabled":false}})";
}

// The load-time name test folds ASCII letters only, as the lifecycle does: a name the lifecycle
// accepted is never dropped at the next start. The repaired file carries this format's version.
TEST_F(RegistryLoadTest, RepairFoldsAsciiOnlyAndKeepsTheVersion) {
  put_file(file(), R"({"version":2,"activeScenarioId":"a","scenarios":[)" +
                       bare_scenario_json("a", "\xc3\x84") + "," + bare_scenario_json("b", "\xc3\xa4") + "," +
                       bare_scenario_json("c", "Cart") + "," + bare_scenario_json("d", " cART ") + "]}");
  start();
  auto registry = state->scenario_registry("ws");
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->version, 2u);
  std::vector<std::string> names;
  for (const auto& s : registry->scenarios) names.push_back(s.metadata.name);
  EXPECT_EQ(names, (std::vector<std::string>{"\xc3\x84", "\xc3\xa4", "Cart"}));
  EXPECT_NE(file_text(file()).find("\"version\": 2,"), std::string::npos);
  // And the lifecycle agrees: both may be created.
  EXPECT_TRUE(state->create_scenario("ws", meta("\xc3\x96")));
  EXPECT_TRUE(state->create_scenario("ws", meta("\xc3\xb6")));
  EXPECT_FALSE(state->create_scenario("ws", meta("CART")));
}

// A corrupt registry that could not be moved aside at start-up is never replaced by a later save:
// the save moves it aside first, or fails (and the change with it) and leaves it.
TEST_F(RegistryLoadTest, ACorruptRegistryLeftInPlaceSurvivesTheFirstSaveOfTheRun) {
  put_file(file(), "{ precious");
  {
    persistence::FaultyFileOps faulty;
    faulty.fail_always(persistence::FileOp::RenameNoReplace, EACCES);
    persistence::ScopedFileOps installed(faulty);
    start();
    // The save cannot happen, so neither does the creation.
    EXPECT_FALSE(state->create_scenario("ws", meta("New")));
    EXPECT_EQ(file_text(file()), "{ precious");
  }
  // Once the file can move, the next save sets it aside and then writes.
  ASSERT_TRUE(state->create_scenario("ws", meta("Newer")));
  EXPECT_EQ(state->scenario_registry("ws")->scenarios.size(), 2u);
  EXPECT_TRUE(scenarios::read_registry_file(file_text(file())));
  bool kept = false;
  for (const auto& name : testing::names_in(folder("ws")))
    if (name.starts_with("scenarios.json.corrupt-")) kept = file_text(folder("ws") / name) == "{ precious";
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace corvane::state
