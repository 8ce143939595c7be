#pragma once
// URLs of our own scheme that other programs open to steer the app ("corvane://settings/network",
// "corvane://mcp/connect?client=cursor"), queued for the front end to take.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::deep_link {

struct DeepLinkAction {
  enum Type { OpenSettings, ConnectMcpClient };
  Type type = OpenSettings;
  std::optional<std::string> section;  // OpenSettings
  std::string client;  // ConnectMcpClient: "vscode", "cursor", "codex", "claude-code", "jetbrains"
  std::optional<std::string> scope;  // ConnectMcpClient: "user" or "workspace"
  // {"type":"openSettings","section":...} or {"type":"connectMcpClient","client":...,"scope":...}
  nlohmann::json to_json() const;
  bool operator==(const DeepLinkAction&) const = default;
};

// None for anything but a well-formed link of the "corvane" or "corvane-dev" scheme.
std::optional<DeepLinkAction> parse_deep_link(std::string_view text);

class DeepLinkQueue {
 public:
  void push(std::vector<DeepLinkAction> actions);
  // Everything queued, in arrival order; the queue is empty afterwards.
  std::vector<DeepLinkAction> take_all();

 private:
  std::mutex mu_;
  std::vector<DeepLinkAction> actions_;
};

// What a batch of opened URLs acts on.
struct DeepLinkHooks {
  std::function<void()> show_main_window_soon;
  std::function<std::expected<void, std::string>(std::string_view event)> emit;
};

// Queues the batch's recognised links; when there was one, shows the main window and sends
// "deep-link:pending" once. Only each URL's scheme and host are logged.
void handle_open_urls(DeepLinkQueue& queue, const std::vector<std::string>& urls, const DeepLinkHooks& hooks);

// The answer of `take_pending_deep_links`: a JSON array in arrival order.
nlohmann::json take_pending_deep_links(DeepLinkQueue& queue);

// The user's desktop entry that makes the desktop hand "corvane:" URLs to `executable`.
inline constexpr std::string_view kDesktopEntryName = "corvane.desktop";
std::string desktop_entry_text(const std::filesystem::path& executable);
// Writes it into `applications_dir` (normally $XDG_DATA_HOME/applications) when it differs from what
// is there; returns whether it wrote.
std::expected<bool, std::string> install_desktop_entry(const std::filesystem::path& applications_dir,
                                                       const std::filesystem::path& executable);
// The command that makes that entry the scheme's default handler.
std::vector<std::string> scheme_handler_command();

}  // namespace corvane::desktop::deep_link
