// Reading deep links and queueing their actions.

#include "desktop/deep_link.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <array>

#include "base/form_urlencoded.h"
#include "base/url.h"
#include "storage/persistence/load.h"
#include "storage/persistence/path_writer.h"

namespace corvane::desktop::deep_link {

namespace {

// Changes ASCII letters alone, whatever the C locale says; other bytes, UTF-8 sequences included,
// pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into `text` and must not outlive it. Input made only of blanks gives an
// empty view, which both callers treat as a missing value.
std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: for "  ab " the first is 2 and the last is 3,
  // which gives a length of 2.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The first pair called `name` decides. If its value is blank the result is none, even when a
// later pair of the same name has text: "section=&section=network" gives nothing.
std::optional<std::string> query_value(const base::Url& url, std::string_view name) {
  auto query = url.query();
  if (!query) return std::nullopt;
  for (const auto& [key, value] : base::parse_form_urlencoded(*query)) {
    if (key != name) continue;
    std::string_view trimmed = trim_blank(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// A section in the path wins over one in the query: "/network?section=other" opens "network". A
// link that names no section still yields an action, with `section` empty. The name is not checked
// against a list here.
DeepLinkAction parse_settings(const base::Url& url) {
  std::string_view path = url.path();
  if (path.starts_with('/')) {
    // substr takes a length, so the position of the next slash less one is the segment's size: in
    // "/network/proxy" that slash is at 8, which gives 7 characters. Without a second slash the
    // count is npos - 1, and substr cuts it to what remains.
    std::string_view segment = trim_blank(path.substr(1, path.find('/', 1) - 1));
    if (!segment.empty()) return {DeepLinkAction::OpenSettings, std::string(segment), {}, {}};
  }
  return {DeepLinkAction::OpenSettings, query_value(url, "section"), {}, {}};
}

// Stricter than the settings form: user info, a port, a fragment, another path, an unknown key or
// an unlisted value each refuse the whole link rather than being ignored. Values are matched
// exactly, case included. `scope` may be missing, `client` may not.
std::optional<DeepLinkAction> parse_mcp_connect(const base::Url& url) {
  if (!url.username().empty() || !url.password().empty() || url.port() || url.fragment() ||
      url.path() != "/connect")
    return std::nullopt;
  static constexpr std::array<std::string_view, 5> kClients = {"vscode", "cursor", "codex", "claude-code",
                                                               "jetbrains"};
  std::optional<std::string> client;
  std::optional<std::string> scope;
  for (const auto& [key, value] : base::parse_form_urlencoded(url.query().value_or(""))) {
    // The `!scope` and `!client` tests send a repeated key to the final else, so
    // "client=cursor&client=codex" refuses the link instead of picking one of the two.
    if (key == "scope" && !scope && (value == "user" || value == "workspace"))
      scope = value;
    else if (key == "client" && !client &&
             std::find(kClients.begin(), kClients.end(), value) != kClients.end())
      client = value;
    else
      return std::nullopt;
  }
  if (!client) return std::nullopt;
  return DeepLinkAction{DeepLinkAction::ConnectMcpClient, std::nullopt, *client, scope};
}

}  // namespace

// A missing section or scope is written as null rather than left out, so actions of one type have
// the same keys.
nlohmann::json DeepLinkAction::to_json() const {
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  if (type == OpenSettings) return {{"type", "openSettings"}, {"section", or_null(section)}};
  return {{"type", "connectMcpClient"}, {"client", client}, {"scope", or_null(scope)}};
}

// The host plays the part of the command and picks the parser for the rest of the URL. Scheme and
// host are compared in lower case; path and query keep theirs.
std::optional<DeepLinkAction> parse_deep_link(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url) return std::nullopt;
  std::string scheme = lower(url->scheme());
  if (scheme != "corvane" && scheme != "corvane-dev") return std::nullopt;
  if (!url->has_host()) return std::nullopt;
  std::string host = lower(url->host());
  if (host == "mcp") return parse_mcp_connect(*url);
  if (host == "settings") return parse_settings(*url);
  return std::nullopt;
}

void DeepLinkQueue::push(std::vector<DeepLinkAction> actions) {
  std::lock_guard lock(mu_);
  for (auto& action : actions) actions_.push_back(std::move(action));
}

std::vector<DeepLinkAction> DeepLinkQueue::take_all() {
  std::lock_guard lock(mu_);
  // Swapping under the lock gives each action to one taker; a push running at the same time lands
  // in this result or in the next one.
  return std::exchange(actions_, {});
}

void handle_open_urls(DeepLinkQueue& queue, const std::vector<std::string>& urls,
                      const DeepLinkHooks& hooks) {
  std::vector<DeepLinkAction> actions;
  for (const std::string& text : urls) {
    // The path and query can carry what the user would not want in a log.
    auto url = base::parse_url(text);
    spdlog::info("Received deep link (scheme: {}, command: {})", url ? url->scheme() : "",
                 url ? url->host() : "");
    if (auto action = parse_deep_link(text)) actions.push_back(std::move(*action));
  }
  if (actions.empty()) return;
  // Queued before the event goes out, so a front end that answers it by taking the pending links
  // finds them. If the event fails or there is no hook, the actions stay queued for the next take.
  queue.push(std::move(actions));
  if (hooks.show_main_window_soon) hooks.show_main_window_soon();
  if (hooks.emit)
    if (auto sent = hooks.emit("deep-link:pending"); !sent)
      spdlog::error("Failed to emit {}: {}", "deep-link:pending", sent.error());
}

nlohmann::json take_pending_deep_links(DeepLinkQueue& queue) {
  // Made an array explicitly, because a default json value would be written as null when nothing
  // is queued.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& action : queue.take_all()) out.push_back(action.to_json());
  return out;
}

std::string desktop_entry_text(const std::filesystem::path& executable) {
  // Exec quoting per the desktop entry spec: the path in double quotes, with ", `, $ and \ escaped.
  std::string quoted;
  // For example, /opt/a$b becomes /opt/a\$b.
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Corvane\n"
      "Comment=HTTP/HTTPS Proxy Debugger\n"
      "Exec=\"{}\" %u\n"
      "Icon=corvane\n"
      "Terminal=false\n"
      "Categories=Development;Network;\n"
      "MimeType=x-scheme-handler/corvane;\n"
      "StartupWMClass=corvane\n",
      quoted);
}

std::expected<bool, std::string> install_desktop_entry(const std::filesystem::path& applications_dir,
                                                       const std::filesystem::path& executable) {
  std::string text = desktop_entry_text(executable);
  std::filesystem::path path = applications_dir / kDesktopEntryName;
  // Anything but a successful read of the very same text goes on to the write, so a missing or
  // stale entry is replaced.
  if (auto current = storage::persistence::read_state_file(path); current && *current == text) return false;
  std::error_code error;
  // An existing directory is not an error here.
  std::filesystem::create_directories(applications_dir, error);
  if (error) return std::unexpected(fmt::format("{}: {}", applications_dir.string(), error.message()));
  if (auto written = storage::persistence::write_atomic(path, text); !written)
    return std::unexpected(fmt::format("{}: {}", path.string(), written.error().message()));
  return true;
}

// Builds the argument list and runs nothing; starting the command is the caller's part.
std::vector<std::string> scheme_handler_command() {
  return {"xdg-mime", "default", std::string(kDesktopEntryName), "x-scheme-handler/corvane"};
}

}  // namespace corvane::desktop::deep_link
