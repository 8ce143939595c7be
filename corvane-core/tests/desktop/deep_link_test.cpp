// Deep-link URLs, their queue, and the desktop entry that registers the scheme.

#include "desktop/deep_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/log_capture.h"

namespace corvane::desktop::deep_link {
namespace {

TEST(ParseDeepLink, UrlTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"corvane://settings/network", R"({"type":"openSettings","section":"network"})"},
      {"corvane://settings?section=network", R"({"type":"openSettings","section":"network"})"},
      {"corvane://settings/network?section=mcp", R"({"type":"openSettings","section":"network"})"},
      {"corvane://settings/network/extra", R"({"type":"openSettings","section":"network"})"},
      {"corvane://settings", R"({"type":"openSettings","section":null})"},
      {"corvane://settings/", R"({"type":"openSettings","section":null})"},
      {"corvane://settings?section=%20%20", R"({"type":"openSettings","section":null})"},
      {"corvane://settings?section=+a+&section=b", R"({"type":"openSettings","section":"a"})"},
      {"corvane://settings?section=&section=b", R"({"type":"openSettings","section":null})"},
      {"CORVANE://Settings/network", R"({"type":"openSettings","section":"network"})"},
      {"corvane-dev://settings/mcp", R"({"type":"openSettings","section":"mcp"})"},
      {"corvane://mcp/connect?client=cursor&scope=workspace",
       R"({"type":"connectMcpClient","client":"cursor","scope":"workspace"})"},
      {"corvane://MCP/connect?scope=user&client=claude-code",
       R"({"type":"connectMcpClient","client":"claude-code","scope":"user"})"},
      {"corvane://mcp/connect?client=jetbrains",
       R"({"type":"connectMcpClient","client":"jetbrains","scope":null})"},
  };
  for (const auto& [url, action] : cases) {
    auto parsed = parse_deep_link(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(parsed->to_json(), nlohmann::json::parse(action)) << url;
  }
  const char* refused[] = {
      "corvane://mcp/connect?client=cursor&scope=workspace&x=1",
      "corvane://mcp/connect?client=Cursor",
      "corvane://mcp/connect?client=cursor&client=codex",
      "corvane://mcp/connect?client=cursor&scope=user&scope=user",
      "corvane://mcp/connect?client=other",
      "corvane://mcp/connect/?client=cursor",
      "corvane://mcp:8080/connect?client=cursor",
      "corvane://mcp/connect?client=cursor#frag",
      "corvane://me@mcp/connect?client=cursor",
      "corvane://mcp/connect?scope=user",
      "corvane://mcp/connect?client=%20cursor",
      "corvane://network/settings",
      "corvane:settings",
      "corvane:///settings",
      "https://settings/network",
      "not a url",
      "",
  };
  for (const char* url : refused) EXPECT_EQ(parse_deep_link(url), std::nullopt) << url;
}

TEST(HandleOpenUrls, QueuesBatchesAndAnnouncesOnlyUsefulOnes) {
  DeepLinkQueue queue;
  int shown = 0;
  std::vector<std::string> emitted;
  DeepLinkHooks hooks{[&] { ++shown; },
                      [&](std::string_view event) -> std::expected<void, std::string> {
                        emitted.emplace_back(event);
                        return {};
                      }};
  testing::LogCapture logs;
  handle_open_urls(queue, {"corvane://nothing", "corvane://settings/network?token=secret", "https://x/"},
                   hooks);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(emitted, std::vector<std::string>{"deep-link:pending"});
  // Only scheme and host reach the log, never the query.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
  EXPECT_TRUE(logs.contains(spdlog::level::info, "Received deep link (scheme: corvane, command: settings)"));

  handle_open_urls(queue, {"corvane://mcp/connect?client=nope"}, hooks);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(emitted.size(), 1u);

  // An emit that fails leaves the actions queued for the next take.
  hooks.emit = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("no window");
  };
  handle_open_urls(queue, {"corvane://mcp/connect?client=codex"}, hooks);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to emit deep-link:pending: no window"));
  EXPECT_EQ(take_pending_deep_links(queue), nlohmann::json::parse(R"([
      {"type":"openSettings","section":"network"},
      {"type":"connectMcpClient","client":"codex","scope":null}])"));
  EXPECT_EQ(take_pending_deep_links(queue), nlohmann::json::array());
}

TEST(DesktopEntry, RegistersTheSchemeForTheExecutable) {
  testing::ScratchDir dir;
  auto apps = dir / "share/applications";
  auto wrote = install_desktop_entry(apps, "/opt/Corvane $1/corvane");
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  std::string text = testing::file_text(apps / "corvane.desktop");
  EXPECT_NE(text.find("\nExec=\"/opt/Corvane \\$1/corvane\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/corvane;\n"), std::string::npos);
  EXPECT_EQ(install_desktop_entry(apps, "/opt/Corvane $1/corvane"),
            (std::expected<bool, std::string>(false)));
  EXPECT_EQ(install_desktop_entry(apps, "/usr/bin/corvane"), (std::expected<bool, std::string>(true)));
  EXPECT_EQ(scheme_handler_command(),
            (std::vector<std::string>{"xdg-mime", "default", "corvane.desktop", "x-scheme-handler/corvane"}));
  // A file where the folder should be: a clear error, nothing thrown.
  testing::put_file(dir / "blocked", "x");
  auto blocked = install_desktop_entry(dir / "blocked/applications", "/usr/bin/corvane");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("blocked/applications"), std::string::npos);
}

}  // namespace
}  // namespace corvane::desktop::deep_link
