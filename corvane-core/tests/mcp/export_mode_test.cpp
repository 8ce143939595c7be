// A Scenario bundle carries every rule and fixture body of its Scenario, so the file an export
// writes is its owner's alone, whatever the process's file-creation mask would allow.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mcp/tool_fixture.h"
#include "support/files.h"

namespace corvane::mcp::tools {
namespace {

namespace fs = std::filesystem;
using testing::Json;

struct ExportFileTest : testing::ToolFixture {};

TEST_F(ExportFileTest, AScenarioBundleIsTheOwnersAloneUnderAnOpenMask) {
  const std::string workspace = state().active_workspace_id();
  const auto scenario = state().workspace_active_scenario_id(workspace);
  ASSERT_TRUE(scenario);
  struct Case {
    std::string name;
    bool existing;  // a wider file already at the path is replaced
  };
  const Case cases[] = {{"new.corvane-scenario.json", false}, {"shared.corvane-scenario.json", true}};
  // Restored however the test ends: the other tests of this program run under the mask it found.
  struct OpenMask {
    mode_t was = ::umask(022);
    ~OpenMask() { ::umask(was); }
  } open_mask;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = home.home() / c.name;
    if (c.existing) {
      corvane::testing::put_file(target, "{}");
      fs::permissions(target, fs::perms(0644));
    }
    const Json exported =
        structured("corvane_scenarios_export",
                   {{"workspaceId", workspace}, {"scenarioId", *scenario}, {"path", target.string()}});
    ASSERT_EQ(exported["success"], true) << exported.dump();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), exported["bytes"].get<std::uint64_t>());
  }
}

}  // namespace
}  // namespace corvane::mcp::tools
