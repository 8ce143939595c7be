#include "updater/check.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/url.h"
#include "commands/blocking_job.h"
#include "corvane_version.h"
#include "telemetry/feature_flags.h"
#include "updater/installer.h"

namespace corvane::updater {
namespace {

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    auto digits = part.starts_with('+') ? part.substr(1) : part;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && digits.front() != '-')
      out.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Reads JSON text, refusing a key given twice in one object.
nlohmann::json parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      throw std::runtime_error(fmt::format("duplicate key \"{}\"", parsed.get<std::string>()));
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), check);
}

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& object,
                                                                       const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string or null", key));
  return it->get<std::string>();
}

}  // namespace

bool version_gte(std::string_view a, std::string_view b) {
  auto x = version_numbers(a), y = version_numbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    auto l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l > r;
  }
  return true;
}

std::expected<UpdateConfig, std::string> read_update_config(const nlohmann::json& payload) {
  nlohmann::json object;
  if (payload.is_string()) {
    try {
      object = parse_strict(payload.get<std::string>());
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  } else {
    object = payload;
  }
  if (!object.is_object()) return std::unexpected(std::string("the update configuration is not an object"));
  UpdateConfig config;
  auto endpoint = object.find("endpoint");
  if (endpoint == object.end()) return std::unexpected(std::string("missing key \"endpoint\""));
  if (!endpoint->is_string()) return std::unexpected(std::string("\"endpoint\" must be a string"));
  config.endpoint = endpoint->get<std::string>();
  auto linux_endpoint = optional_string(object, "linuxEndpoint");
  if (!linux_endpoint) return std::unexpected(linux_endpoint.error());
  config.linux_endpoint = *linux_endpoint;
  if (auto force = object.find("forceUpdate"); force != object.end() && !force->is_null()) {
    if (!force->is_boolean()) return std::unexpected(std::string("\"forceUpdate\" must be a boolean"));
    config.force_update = force->get<bool>();
  }
  auto min_version = optional_string(object, "minVersion");
  if (!min_version) return std::unexpected(min_version.error());
  config.min_version = *min_version;
  return config;
}

std::string_view feed_platform() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::expected<std::optional<ReleaseDescription>, std::string> read_feed(std::string_view text,
                                                                        std::string_view platform,
                                                                        std::string_view current_version) {
  nlohmann::json feed;
  try {
    feed = parse_strict(text);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the update feed is not JSON: {}", e.what()));
  }
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    return std::unexpected(std::string("the update feed has no version"));
  ReleaseDescription release;
  release.version = feed["version"].get<std::string>();
  if (version_gte(current_version, release.version)) return std::nullopt;
  auto date = optional_string(feed, "date");
  auto notes = optional_string(feed, "notes");
  if (!date || !notes)
    return std::unexpected("the update feed is invalid: " + (!date ? date.error() : notes.error()));
  release.date = *date;
  release.notes = *notes;
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(platform))
    return std::unexpected(fmt::format("the update feed has no release for {}", platform));
  const auto& entry = (*platforms)[std::string(platform)];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
      !entry.contains("signature") || !entry["signature"].is_string())
    return std::unexpected(
        fmt::format("the update feed's release for {} lacks its url or signature", platform));
  release.download_url = entry["url"].get<std::string>();
  release.signature = entry["signature"].get<std::string>();
  return release;
}

std::expected<std::optional<ReleaseDescription>, std::string> fetch_feed(const std::string& url,
                                                                         std::string_view platform,
                                                                         std::string_view current_version) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(std::string("cannot start an HTTP client"));
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  constexpr std::size_t kFeedLimitBytes = 1 << 20;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "corvane-updater/" CORVANE_VERSION);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
        auto* out = static_cast<std::string*>(user);
        if (out->size() + size * n > kFeedLimitBytes) return std::size_t{0};
        out->append(data, size * n);
        return size * n;
      });
  auto code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) return std::unexpected(error[0] ? std::string(error) : curl_easy_strerror(code));
  // No content: the feed offers nothing.
  if (status == 204) return std::nullopt;
  if (status != 200) return std::unexpected(fmt::format("the update feed answered HTTP {}", status));
  return read_feed(body, platform, current_version);
}

std::expected<std::string, std::string> updater_public_key(std::string_view configured) {
  if (configured.empty()) return std::unexpected(std::string("The updater has no public key configured"));
  return std::string(configured);
}

std::expected<void, InstallError> PluginRelease::install(std::span<const std::uint8_t> bytes) const {
  if (!installer_)
    return std::unexpected(InstallError{InstallError::Kind::Failed, "this build has no installer"});
  return installer_->install(bytes);
}

boost::asio::awaitable<std::expected<UpdateSnapshot, std::string>> check_for_update(
    AppUpdater updater, const feature_flags::FeatureFlagService& flags, CheckContext context) {
  auto now = updater.phase();
  if (!std::holds_alternative<phase::Idle>(now) && !std::holds_alternative<phase::Available>(now) &&
      !std::holds_alternative<phase::Failed>(now))
    co_return updater.snapshot();
  auto all = co_await flags.try_get_all_flags_with_payloads();
  if (!all) co_return std::unexpected("Failed to read the update configuration: " + all.error());
  auto payload = all->second.find("update_config");
  if (payload == all->second.end()) {
    spdlog::debug("No update configuration is published");
    co_return updater.snapshot();
  }
  auto config = read_update_config(payload->second);
  if (!config) co_return std::unexpected("Invalid update_config payload: " + config.error());
  auto endpoint = base::parse_url(config->endpoint);
  if (!endpoint)
    co_return std::unexpected("Invalid update endpoint URL: " +
                              std::string(base::url_error_text(endpoint.error())));
  auto url = endpoint->href();
  auto feed = context.feed;
  auto version = context.current_version;
  if (!feed) {
    feed = [version](const std::string& at) { return fetch_feed(at, feed_platform(), version); };
  }
  auto read = [feed, url] { return feed(url); };
  // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
  commands::JobResult<decltype(read)> checked;
  if (context.pool) {
    auto job = commands::run_job(*context.pool, std::move(read));
    checked = co_await std::move(job);
  } else {
    checked = read();
  }
  if (!checked) co_return std::unexpected("Update check failed: " + checked.error());
  if (!*checked) co_return std::unexpected("Update check failed: " + checked->error());
  const auto& found = **checked;
  if (!found) co_return updater.snapshot();
  ReleaseInfo info{found->version, found->date, found->notes, false};
  if (config->force_update) {
    info.forced = true;
  } else if (config->min_version) {
    info.forced = !version_gte(context.current_version, *config->min_version);
  }
  auto key = updater_public_key(context.public_key);
  if (!key) co_return std::unexpected(key.error());
  auto release = std::make_shared<PluginRelease>(*found, *key, context.installer);
  auto snapshot = updater.offer(std::move(info), std::move(release));
  co_return snapshot;
}

}  // namespace corvane::updater
