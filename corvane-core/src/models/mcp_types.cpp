// What the MCP server tells of the clients it has seen.

#include "models/mcp_types.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"

namespace corvane::mcp {

namespace {

// Sorts MCP clients into families by searching the name they report for marker words, and accepts
// or refuses the version text they report. Both checks trim white space first and measure their
// limit on the trimmed bytes, so padding never counts against it. Two time helpers give MCP
// records their text form and their millisecond unit. The only data kept between calls is a
// constant marker table.
constexpr std::size_t kMaxReportedNameBytes = 128;
constexpr std::size_t kMaxVersionBytes = 32;

struct FamilyMarkers {
  McpClientTarget target;
  // Markers must be lower case, because they are searched for in the lowered name.
  std::initializer_list<std::string_view> markers;
};

// In the order the tests run: "codex-cursor" is Cursor.
const std::array<FamilyMarkers, 5>& family_markers() {
  static const std::array<FamilyMarkers, 5> kMarkers = {{
      {McpClientTarget::Cursor, {"cursor"}},
      {McpClientTarget::Codex, {"codex"}},
      {McpClientTarget::ClaudeCode, {"claude"}},
      {McpClientTarget::VsCode, {"visual studio code", "vscode", "github copilot"}},
      {McpClientTarget::JetBrains,
       {"jetbrains", "intellij", "webstorm", "pycharm", "phpstorm", "goland", "clion", "rider", "rubymine",
        "rustrover", "datagrip"}},
  }};
  return kMarkers;
}

bool is_version_char(char c) {
  return base::is_ascii_alnum(c) || c == '.' || c == '+' || c == '-' || c == '_';
}

}  // namespace

McpClientTarget client_target_from_reported_name(std::string_view name) {
  const std::string_view trimmed = base::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxReportedNameBytes) return McpClientTarget::Other;
  const std::string lowered = base::ascii_lowercase(trimmed);
  // The family order settles names with several markers: "Claude Code for VSCode" is ClaudeCode,
  // since "claude" is tried before "vscode".
  for (const auto& family : family_markers())
    for (const std::string_view marker : family.markers)
      if (lowered.find(marker) != std::string::npos) return family.target;
  return McpClientTarget::Other;
}

std::string mcp_time_text(base::Timestamp at) {
  std::string text = at.to_rfc3339();
  // Only a trailing Z is replaced, so "12:00:00Z" becomes "12:00:00+00:00"; text with another
  // ending is returned unchanged.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

int64_t mcp_millis_between(base::Timestamp from, base::Timestamp to) {
  // 1,999,999 ns gives 1, and -1,999,999 ns gives -1.
  return static_cast<int64_t>(base::nanos_between(from, to) / 1'000'000);  // truncates toward zero
}

namespace types {

std::optional<std::string> sanitize_client_version(std::string_view version) {
  const std::string_view trimmed = base::trim_white_space(version);
  if (trimmed.empty() || trimmed.size() > kMaxVersionBytes) return std::nullopt;
  // "1.2.3-beta+5" passes, while "1.2.3 beta" is refused for its inner space.
  if (!std::all_of(trimmed.begin(), trimmed.end(), is_version_char)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace types

}  // namespace corvane::mcp
