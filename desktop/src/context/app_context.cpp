// Building the application context once, on a thread with a stack large enough for it.
#include "context/app_context.h"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/limits.h"

#ifndef CORVANE_UPDATER_PUBKEY
#define CORVANE_UPDATER_PUBKEY ""
#endif
// Set by a build configured for front-end work: the windows load the dev server's pages.
#ifndef CORVANE_FRONTEND_DEV_SERVER
#define CORVANE_FRONTEND_DEV_SERVER 0
#endif

namespace corvane::context {

namespace {

// A 32 x 32 mark in the product's colours, transparent at the corners.
constexpr std::array<uint8_t, 32 * 32 * 4> make_icon() {
  std::array<uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int dx = x * 2 - 31, dy = y * 2 - 31;
      const bool inside = dx * dx + dy * dy <= 31 * 31;
      const auto at = static_cast<std::size_t>((y * 32 + x) * 4);
      px[at + 0] = inside ? 0x2f : 0;
      px[at + 1] = inside ? 0x6f : 0;
      px[at + 2] = inside ? 0xeb : 0;
      px[at + 3] = inside ? 0xff : 0;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "scheme://host:port/path", the only form the configuration holds.
std::expected<DevServerUrl, std::string> parse_dev_url(std::string_view text) {
  const auto fail = [&] { return std::unexpected(fmt::format("invalid dev server URL `{}`", text)); };
  DevServerUrl url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail();
  url.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail();
  url.host = std::string(authority.substr(0, colon));
  const auto port = parse_number(authority.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535) return fail();
  url.port = static_cast<uint16_t>(*port);
  return url;
}

}  // namespace

std::string DevServerUrl::origin() const {
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string AppConfiguration::dev_page_origin() const {
  return frontend_source == FrontendSource::DevServer ? dev_url.origin() : std::string();
}

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return std::unexpected(fmt::format("invalid version `{}`", text));
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre_release.empty()) return std::unexpected(fmt::format("invalid version `{}`", text));
  }
  std::array<uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = core.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos))
      return std::unexpected(fmt::format("invalid version `{}`", text));
    const auto n = parse_number(last ? core : core.substr(0, dot));
    if (!n) return std::unexpected(fmt::format("invalid version `{}`", text));
    *parts[i] = *n;
    if (!last) core = core.substr(dot + 1);
  }
  return v;
}

std::string SemanticVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  if (a.pre_release.empty() != b.pre_release.empty()) return !a.pre_release.empty();
  return a.pre_release < b.pre_release;
}

std::string AppContext::updater_pubkey() const {
  const auto& plugins = configuration.plugin_settings;
  const auto it = plugins.find("updater");
  if (it == plugins.end() || !it->contains("pubkey") || !(*it)["pubkey"].is_string()) return {};
  return (*it)["pubkey"].get<std::string>();
}

std::expected<AppContext, std::string> build_app_context(std::string_view version, FrontendAssets assets) {
  AppContext ctx;
  AppConfiguration& config = ctx.configuration;
  config.version = std::string(version);
  auto dev_url = parse_dev_url("http://127.0.0.1:1420/");
  if (!dev_url) return std::unexpected(dev_url.error());
  config.dev_url = std::move(*dev_url);
  config.frontend_source = CORVANE_FRONTEND_DEV_SERVER ? FrontendSource::DevServer : FrontendSource::Embedded;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.external_binaries = {"binaries/corvane-mcp"};
  config.plugin_settings = nlohmann::json::object();
  config.plugin_settings["deep-link"] = {
      {"desktop", {{"schemes", nlohmann::json::array({kDeepLinkScheme})}}}};
  config.plugin_settings["updater"] = {{"pubkey", CORVANE_UPDATER_PUBKEY}};
  auto parsed = SemanticVersion::parse(version);
  if (!parsed) return std::unexpected(parsed.error());
  ctx.package.version = std::move(*parsed);
  ctx.default_window_icon = {kIcon, 32, 32};
  ctx.assets = assets;
  return ctx;
}

AppContext build_app_context_or_exit(std::string_view version, FrontendAssets assets) {
  struct Job {
    std::string_view version;
    FrontendAssets assets;
    std::optional<std::expected<AppContext, std::string>> result;
  } job{version, assets, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  const bool started = pthread_attr_init(&attr) == 0 &&
                       pthread_attr_setstacksize(&attr, base::kAppContextStackBytes) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* arg) -> void* {
                             auto* j = static_cast<Job*>(arg);
                             try {
                               j->result = build_app_context(j->version, j->assets);
                             } catch (const std::exception& e) {
                               j->result = std::unexpected(std::string(e.what()));
                             }
                             return nullptr;
                           },
                           &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(101);
  }
  return std::move(**job.result);
}

}  // namespace corvane::context
