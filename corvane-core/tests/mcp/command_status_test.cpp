// The global command's status from injected paths and real links in a temporary folder.
#include <gtest/gtest.h>

#include "mcp/command_status.h"
#include "mcp/mcp_test_support.h"
#include "models/json_form.h"
#include "support/files.h"

namespace corvane::mcp {
namespace {

namespace fs = std::filesystem;
using S = McpCommandState;

TEST(McpCommandStatusTest, StateFollowsWhereTheAppRunsAndWhatIsAtTheCommandPath) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path bundle = root / "Applications" / "Corvane.app" / "Contents" / "MacOS";
  const fs::path helper = bundle / "corvane-mcp";
  ::corvane::testing::put_file(helper, "#!/bin/sh\n");
  ::corvane::testing::put_file(root / "build" / "corvane-mcp", "#!/bin/sh\n");
  ::corvane::testing::put_file(
      root / "AppTranslocation" / "X" / "Corvane.app" / "Contents" / "MacOS" / "corvane-mcp", "");
  // A copy installed as a folder: the program with the bridge beside it, and an older one.
  const fs::path plain = root / "opt" / "corvane" / "corvane-mcp";
  ::corvane::testing::put_file(plain, "#!/bin/sh\n");
  ::corvane::testing::put_file(root / "opt" / "old" / "corvane-mcp", "");
  ::corvane::testing::put_file(root / "opt" / "old" / "corvane", "");
  ::corvane::testing::put_file(root / "stray" / "corvane-mcp", "");
  fs::create_directories(root / "bin");
  const fs::path command = root / "bin" / "corvane-mcp";
  const fs::path other = "/Applications/Old/Corvane.app/Contents/MacOS/corvane-mcp";

  struct Case {
    std::string name;
    std::optional<fs::path> executable;
    bool development;
    std::function<void()> arrange;  // what is put at the command path
    S state;
    std::optional<std::string> resolved;
    std::optional<fs::path> expected;
  };
  const auto link_to = [&](fs::path target) {
    return [&command, target] { fs::create_symlink(target, command); };
  };
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"no executable path", std::nullopt, false, nothing, S::HelperMissing, std::nullopt, std::nullopt},
      {"no bridge program beside it", root / "Applications" / "corvane", false, nothing, S::HelperMissing,
       std::nullopt, std::nullopt},
      {"the build tree", root / "build" / "corvane", true, nothing, S::DevelopmentBuild, std::nullopt,
       std::nullopt},
      {"a translocated bundle",
       root / "AppTranslocation" / "X" / "Corvane.app" / "Contents" / "MacOS" / "corvane", false, nothing,
       S::AppNotInstalled, std::nullopt, std::nullopt},
      {"a copy installed as a folder", plain.parent_path() / "corvane", false, nothing, S::Missing,
       std::nullopt, plain},
      {"a link to an older copy installed as a folder", plain.parent_path() / "corvane", false,
       link_to(root / "opt" / "old" / "corvane-mcp"), S::OtherInstall,
       (root / "opt" / "old" / "corvane-mcp").string(), plain},
      {"a link to a bridge with no program beside it", plain.parent_path() / "corvane", false,
       link_to(root / "stray" / "corvane-mcp"), S::Foreign, (root / "stray" / "corvane-mcp").string(), plain},
      {"nothing at the command path", bundle / "corvane", false, nothing, S::Missing, std::nullopt, helper},
      {"a link to this bridge program", bundle / "corvane", false, link_to(helper), S::Installed,
       helper.string(), helper},
      {"a link to another bundle's", bundle / "corvane", false, link_to(other), S::OtherInstall,
       other.string(), helper},
      {"a link to something else", bundle / "corvane", false, link_to("/bin/sh"), S::Foreign, "/bin/sh",
       helper},
      {"a relative link", bundle / "corvane", false, link_to("../x/corvane-mcp"), S::Foreign,
       "../x/corvane-mcp", helper},
      {"a dangling link", bundle / "corvane", false, link_to(root / "gone"), S::Foreign,
       (root / "gone").string(), helper},
      {"a regular file", bundle / "corvane", false, [&] { ::corvane::testing::put_file(command, "x"); },
       S::Foreign, command.string(), helper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(command, ignored);
    c.arrange();
    platform::FakeBridgeLocation where;
    where.executable = c.executable;
    where.development = c.development;
    where.global_command = command;
    const auto info = command_status(where);
    EXPECT_EQ(info.state, c.state);
    EXPECT_EQ(info.resolved_path, c.resolved);
    EXPECT_EQ(info.expected_path, c.expected ? std::optional(c.expected->string()) : std::nullopt);
    EXPECT_EQ(info.can_install,
              c.state == S::Installed || c.state == S::Missing || c.state == S::OtherInstall);
  }
}

TEST(McpCommandStatusTest, JsonPutsCanInstallSecondAndWritesAbsentPathsAsNull) {
  EXPECT_EQ(
      models::json_form::write_compact(McpCommandInfo::make(S::Missing, std::nullopt, "/a/corvane-mcp")),
      R"({"state":"missing","canInstall":true,"resolvedPath":null,"expectedPath":"/a/corvane-mcp"})");
  EXPECT_EQ(models::json_form::write_compact(McpCommandInfo::make(S::Foreign, "/x", "/a")),
            R"({"state":"foreign","canInstall":false,"resolvedPath":"/x","expectedPath":"/a"})");
  EXPECT_EQ(models::json_form::write_compact(McpCommandInfo::make(S::DevelopmentBuild)),
            R"({"state":"developmentBuild","canInstall":false,"resolvedPath":null,"expectedPath":null})");
  // The earlier form, paths left out, still reads.
  for (const auto* text :
       {R"({"state":"missing","expectedPath":"/a/corvane-mcp","canInstall":true})",
        R"({"state":"missing","canInstall":true,"resolvedPath":null,"expectedPath":"/a/corvane-mcp"})"}) {
    const auto read = models::json_form::from_value_tree<McpCommandInfo>(nlohmann::json::parse(text));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, McpCommandInfo::make(S::Missing, std::nullopt, "/a/corvane-mcp"));
  }
  EXPECT_TRUE(ends_with_bundle_suffix("/A/Corvane.app/Contents/MacOS/corvane-mcp/"));
  EXPECT_TRUE(registrable_location("/Applications/Corvane.app/Contents/MacOS/corvane-mcp"));
  EXPECT_TRUE(registrable_location("/VolumesX/Corvane.app/Contents/MacOS/corvane-mcp"));
  EXPECT_TRUE(registrable_location("/opt/corvane/corvane-mcp"));
  EXPECT_FALSE(registrable_location("/Volumes/Corvane/Corvane.app/Contents/MacOS/corvane-mcp"));
  EXPECT_FALSE(registrable_location("opt/corvane/corvane-mcp"));
  EXPECT_FALSE(ends_with_bundle_suffix("/A/Corvane.app/Contents/corvane-mcp"));
}

}  // namespace
}  // namespace corvane::mcp
