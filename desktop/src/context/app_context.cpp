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

}  // namespace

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
  const auto it = plugin_settings.find("updater");
  if (it == plugin_settings.end() || !it->contains("pubkey") || !(*it)["pubkey"].is_string()) return {};
  return (*it)["pubkey"].get<std::string>();
}

std::expected<AppContext, std::string> build_app_context(std::string_view version, FrontendAssets assets) {
  auto parsed = SemanticVersion::parse(version);
  if (!parsed) return std::unexpected(parsed.error());
  AppContext ctx;
  ctx.version = std::move(*parsed);
  ctx.plugin_settings = nlohmann::json::object();
  ctx.plugin_settings["deep-link"] = {{"desktop", {{"schemes", nlohmann::json::array({kDeepLinkScheme})}}}};
  ctx.plugin_settings["updater"] = {{"pubkey", CORVANE_UPDATER_PUBKEY}};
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
