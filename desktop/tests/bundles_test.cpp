// The bundle command bodies over a real application state in a scratch data folder: a scenario
// bundle record exported, previewed and imported back, and a workspace exported to a file and
// imported as a new one; failures answer the engine's message unchanged.
#include "commands/bundles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/unicode.h"
#include "models/json_form.h"
#include "models/json_text_read.h"
#include "state/app_state.h"
#include "state/app_state_options.h"
#include "support/runtime.h"

namespace corvane::commands::workspaces {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class BundleCommandsTest : public ::testing::Test {
 protected:
  BundleCommandsTest() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("corvane-bundle-commands-{}-{}", ::getpid(), ++counter);
    std::filesystem::create_directories(dir_ / "data");
    state::AppStateOptions options;
    options.executor = runtime_.executor();
    state_ = state::AppState::create(dir_ / "data", options);
  }
  ~BundleCommandsTest() override {
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.run(std::move(work));
  }

  corvane::testing::Runtime runtime_{2};
  std::filesystem::path dir_;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(BundleCommandsTest, ScenarioAndWorkspaceRoundTrips) {
  const std::string workspace = state_->active_workspace_id();
  auto bundle = models::json_form::from_json_text<models::ScenarioBundle>(R"({
    "version": 1, "metadata": {"name": "Login"},
    "toolStates": {"mapLocalEnabled": true, "breakpointsEnabled": true, "blockListEnabled": true,
                   "networkConditioningEnabled": true, "scriptingEnabled": true},
    "scenarioRuleRefs": {"blockList": ["b"]}, "sharedRuleRefs": {},
    "rules": {"blockList": [{"id": "b", "name": "ads", "urlPattern": "http://ads.test/*", "enabled": true}]}})");
  ASSERT_TRUE(bundle) << bundle.error();
  auto preview = preview_scenario_import(state_, workspace, *bundle, std::nullopt);
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->rule_counts.block_list, 1u);
  auto scenario = run(import_scenario_bundle(state_, workspace, *bundle, std::nullopt));
  ASSERT_TRUE(scenario) << scenario.error();
  auto exported = run(export_scenario_bundle(state_, workspace, scenario->id));
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(exported->rules.block_list.at(0).common.name, "ads");
  EXPECT_NE(exported->rules.block_list.at(0).common.id, "b");
  EXPECT_EQ(run(export_scenario_bundle(state_, workspace, "nope")).error(), "Scenario not found");

  const auto file = dir_ / "w.json";
  ASSERT_TRUE(run(export_workspace_bundle(state_, workspace, file.string())));
  EXPECT_EQ(run(export_workspace_bundle(state_, workspace, "w.json")).error(),
            "Export path must be absolute: w.json");
  auto imported = run(import_workspace_bundle(state_, file.string(), std::string("Copy")));
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->name, "Copy");
  EXPECT_EQ(state_->workspaces().size(), 2u);
  EXPECT_EQ(run(import_workspace_bundle(state_, file.string(), std::string("  "))).error(),
            "Workspace name cannot be empty");

  // A NUL ends the path the system's calls see, so each of these would touch w.json.
  const std::string cut = file.string() + std::string("\0.json", 6);
  const std::string quoted = base::debug_quoted(cut);
  const std::string before = read_all(file);
  EXPECT_EQ(run(export_workspace_bundle(state_, workspace, cut)).error(),
            "Export path must not contain control characters: " + quoted);
  EXPECT_EQ(read_all(file), before);
  EXPECT_EQ(run(import_workspace_bundle(state_, cut, std::nullopt)).error(),
            "Bundle path must not contain control characters: " + quoted);
  EXPECT_EQ(run(preview_workspace_import(state_, cut)).error(),
            "Bundle path must not contain control characters: " + quoted);
  EXPECT_EQ(run(import_workspace_bundle(state_, file.string(), std::string("a\0b", 3))).error(),
            "Workspace name cannot contain control characters");
  EXPECT_EQ(state_->workspaces().size(), 2u);
}

}  // namespace
}  // namespace corvane::commands::workspaces
