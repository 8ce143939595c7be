// What the server keeps of an MCP client: its family, its version and its JSON form.

#include <gtest/gtest.h>

#include "models/mcp_types.h"
#include "state/mcp/mcp.h"

namespace corvane::mcp {
namespace {

namespace jf = models::json_form;
using state::McpClientConnection;

TEST(McpClientTargetTest, FamilyFromTheReportedName) {
  struct Case {
    std::string name;
    McpClientTarget target;
  };
  const Case cases[] = {
      {"Visual Studio Code", McpClientTarget::VsCode},
      {"  Cursor  ", McpClientTarget::Cursor},
      {"claude-ai", McpClientTarget::ClaudeCode},
      {"GitHub Copilot", McpClientTarget::VsCode},
      {"IntelliJ IDEA", McpClientTarget::JetBrains},
      {"RustRover", McpClientTarget::JetBrains},
      {"codex-cursor", McpClientTarget::Cursor},  // the first test that holds wins
      {"Codex CLI", McpClientTarget::Codex},
      {"zed", McpClientTarget::Other},
      {"", McpClientTarget::Other},
      {" \t\u00a0", McpClientTarget::Other},
      {"cursor" + std::string(123, 'x'), McpClientTarget::Other},   // 129 bytes
      {"cursor" + std::string(122, 'x'), McpClientTarget::Cursor},  // 128 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(client_target_from_reported_name(c.name), c.target) << c.name;
}

TEST(McpClientVersionTest, RefusedWholeNeverFiltered) {
  struct Case {
    std::string version;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {" 1.2.3-beta+7 ", "1.2.3-beta+7"},
      {"v2_rc.1", "v2_rc.1"},
      {"1.2.3 (build 5)", std::nullopt},
      {std::string(32, '1'), std::string(32, '1')},
      {std::string(33, '1'), std::nullopt},
      {"  ", std::nullopt},
      {"1.0\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(types::sanitize_client_version(c.version), c.kept) << c.version;
}

TEST(McpClientConnectionTest, JsonLeavesOutAnAbsentVersion) {
  EXPECT_EQ(jf::write_compact(
                McpClientConnection{McpClientTarget::Cursor, "0.42.1", "2026-12-16T05:46:40.120+00:00"}),
            R"({"client":"cursor","version":"0.42.1","lastConnectedAt":"2026-12-16T05:46:40.120+00:00"})");
  EXPECT_EQ(jf::write_compact(
                McpClientConnection{McpClientTarget::Other, std::nullopt, "2026-12-16T05:46:40+00:00"}),
            R"({"client":"other","lastConnectedAt":"2026-12-16T05:46:40+00:00"})");
  EXPECT_EQ(jf::write_compact(McpClientScope::Workspace), R"("workspace")");
  EXPECT_EQ(jf::write_compact(McpClientTarget::ClaudeCode), R"("claude-code")");

  EXPECT_EQ(mcp_time_text(*base::Timestamp::from_unix(1'797'400'000)), "2026-12-16T05:46:40+00:00");
  EXPECT_EQ(mcp_time_text(*base::Timestamp::from_unix(1'797'400'000, 120'000'000)),
            "2026-12-16T05:46:40.120+00:00");
}

}  // namespace
}  // namespace corvane::mcp
