#pragma once
// A state over the real rule engine in a temporary HOME, a runtime for the bundle coroutines, a
// scenario bundle holding all five kinds (a local-file Map Local rule with its embedded file, a
// remote one shared), and a snapshot of every file under the data directory to show that a refused
// bundle changed nothing.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/base64.h"
#include "models/bundle.h"
#include "state/bundles/scenario_bundles.h"
#include "state/workspaces/workspace_fixture.h"
#include "support/runtime.h"

namespace corvane::state::testing {

inline std::string b64(std::string_view bytes) {
  return base::base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

inline base::Timestamp at(int64_t seconds) {
  return *base::Timestamp::from_unix(seconds);
}

struct BundleFixture : WorkspaceFixture {
  corvane::testing::Runtime runtime;
  static constexpr std::string_view kPayload = "{\"ok\":true}\n";

  void SetUp() override { start(); }

  std::string workspace() const { return state->active_workspace_id(); }

  static models::RuleCommon common(std::string id, std::string name, std::string pattern) {
    models::RuleCommon c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.url_pattern = std::move(pattern);
    c.created_at = c.updated_at = at(1'700'000'000);
    return c;
  }

  // Scenario "Checkout" over one rule of each kind; the shared references name a remote Map Local rule.
  static models::ScenarioBundle sample_bundle() {
    models::ScenarioBundle b;
    b.metadata.name = "Checkout";
    b.tool_states = {true, true, true, true, true};
    models::MapLocalRule file;
    file.common = common("ml-file", "Cart fixture", "http://127.0.0.1/cart*");
    file.common.external_key = "cart";
    file.source_type = models::MapLocalSourceType::LocalFile;
    file.local_path = "/home/elsewhere/cart.JSON";
    models::MapLocalRule remote;
    remote.common = common("ml-remote", "Shared remote", "http://127.0.0.1/remote*");
    remote.source_type = models::MapLocalSourceType::RemoteUrl;
    remote.remote_url = "http://127.0.0.1:9/upstream";
    remote.local_path = "/somewhere/ignored.json";
    b.rules.map_local = {{file, b64(kPayload), "json"}, {remote, std::nullopt, std::nullopt}};
    models::BreakpointRule bp;
    bp.common = common("bp", "Pause pay", "http://127.0.0.1/pay*");
    bp.break_request = true;
    b.rules.breakpoints = {bp};
    models::BlockRule block;
    block.common = common("blk", "Block ads", "http://127.0.0.1/ads*");
    b.rules.block_list = {block};
    models::ThrottleRule slow;
    slow.common = common("thr", "Slow api", "http://127.0.0.1/api*");
    slow.request_delay_ms = 10;
    b.rules.network_conditioning = {slow};
    models::ScriptRule script;
    script.common = common("scr", "Tag", "http://127.0.0.1/tag*");
    script.script = "let x = 1;";
    script.run_on_request = true;
    b.rules.scripting = {script};
    b.scenario_rule_refs = {{{"ml-file"}, {"bp"}, {"blk"}, {"thr"}, {"scr"}}};
    b.shared_rule_refs.map_local = {"ml-remote"};
    return b;
  }

  // Every regular file and folder under the data directory, with the files' bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir())) {
      const auto rel = fs::relative(e.path(), dir()).string();
      out[rel] = e.is_regular_file() ? file_text(e.path()) : std::string("<dir>");
    }
    return out;
  }

  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(dir())) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".scenario-import-") || name.starts_with(".workspace-import-")) return true;
    }
    return false;
  }

  std::expected<std::pair<models::Scenario, models::ScenarioImportPreview>, std::string> import(
      models::ScenarioBundle bundle, models::SharedRuleDisposition d = models::SharedRuleDisposition::Merge) {
    return runtime.run(scenario_bundles::import_scenario_bundle(state, workspace(), std::move(bundle), d));
  }
};

}  // namespace corvane::state::testing
