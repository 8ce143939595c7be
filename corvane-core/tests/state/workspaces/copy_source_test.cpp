// The source of a rule copy is a registered workspace: an id that would lead out of the workspaces
// folder names no folder, so a rule file lying there is never read.

#include <gtest/gtest.h>

#include "models/json_form.h"
#include "state/workspaces/workspace_rules.h"
#include "support/runtime.h"
#include "workspace_fixture.h"

namespace corvane::state {
namespace {

using models::RuleKind;

struct CopySourceTest : testing::WorkspaceFixture {
  CopySourceTest() { start(); }
};

TEST_F(CopySourceTest, AnIdThatIsNoRegisteredWorkspaceReadsNoRuleFile) {
  const std::string target = state->create_workspace("Target")->id;
  // A block rule file where "../outside" would lead, and one in a folder named like a workspace that
  // is not in the registry.
  const std::string file(WorkspaceRule<models::BlockRule>::FILE);
  const std::vector<models::BlockRule> planted = {block_rule("planted")};
  testing::put_file(dir() / "outside" / file, models::json_form::write_pretty(planted));
  testing::put_file(folder("unregistered") / file, models::json_form::write_pretty(planted));
  corvane::testing::Runtime runtime{1};
  for (const std::string source : {"../outside", "unregistered", "../workspaces/unregistered"}) {
    SCOPED_TRACE(source);
    auto copied = runtime.run(
        state->copy_rule_to_workspace_assigned(RuleKind::BlockList, "planted", source, target, {}));
    ASSERT_FALSE(copied) << *copied;
    EXPECT_EQ(copied.error(), "Block rule not found: planted");
  }
  EXPECT_FALSE(std::filesystem::exists(folder(target) / file));
}

}  // namespace
}  // namespace corvane::state
