#pragma once
// The check for a newer release: the feed address comes from the payload of the remote flag
// "update_config", the feed itself is a JSON document of ours read over libcurl, and a release is
// offered only when it is newer than the running program and a public key is configured.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/release.h"
#include "updater/update_state.h"

namespace corvane::base {
class BlockingPool;
}
namespace corvane::feature_flags {
class FeatureFlagService;
}

namespace corvane::updater {

class UpdateInstaller;

// True when version text `a` is at least `b`: numeric dot parts, a leading "v" dropped.
bool version_gte(std::string_view a, std::string_view b);

struct UpdateConfig {
  std::string endpoint;
  std::optional<std::string> linux_endpoint;  // read, not used
  bool force_update = false;
  std::optional<std::string> min_version;
};

// The payload as an object or as JSON text holding one; the error is the reader's message.
std::expected<UpdateConfig, std::string> read_update_config(const nlohmann::json& payload);

// The feed's answer for this platform.
struct ReleaseDescription {
  std::string version;
  std::optional<std::string> date;  // RFC 3339
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
};

// The feed document: {"version", "date"?, "notes"?, "platforms": {"linux-x86_64": {"url", "signature"}}}.
// None when it offers nothing newer than `current_version`.
std::expected<std::optional<ReleaseDescription>, std::string> read_feed(std::string_view text,
                                                                        std::string_view platform,
                                                                        std::string_view current_version);

// The feed over libcurl with time-outs (blocking); the error is the text of the failed step.
std::expected<std::optional<ReleaseDescription>, std::string> fetch_feed(const std::string& url,
                                                                         std::string_view platform,
                                                                         std::string_view current_version);

// This build's platform key in the feed.
std::string_view feed_platform();

// The updater public key of the build; empty unless the build names one.
std::expected<std::string, std::string> updater_public_key(std::string_view configured);

// The release the check found, with the key read at that check.
class PluginRelease final : public Release {
 public:
  PluginRelease(ReleaseDescription description, std::string public_key,
                std::shared_ptr<UpdateInstaller> installer)
      : description_(std::move(description)),
        public_key_(std::move(public_key)),
        installer_(std::move(installer)) {}
  std::string download_url() const override { return description_.download_url; }
  std::string signature() const override { return description_.signature; }
  std::string public_key() const override { return public_key_; }
  std::expected<void, InstallError> install(std::span<const std::uint8_t> bytes) const override;

 private:
  ReleaseDescription description_;
  std::string public_key_;
  std::shared_ptr<UpdateInstaller> installer_;
};

// What a check needs from the program; the desktop state passes its own.
struct CheckContext {
  std::string current_version;  // the program's own, "3.13.0"
  std::string public_key;       // the build setting; empty: no release is offered
  std::shared_ptr<UpdateInstaller> installer;
  base::BlockingPool* pool = nullptr;
  // The feed reader; the libcurl one unless a test names another.
  std::function<std::expected<std::optional<ReleaseDescription>, std::string>(const std::string& url)> feed;
};

// `check_for_update`: the snapshot, or the error text the front end shows.
boost::asio::awaitable<std::expected<UpdateSnapshot, std::string>> check_for_update(
    AppUpdater updater, const feature_flags::FeatureFlagService& flags, CheckContext context);

}  // namespace corvane::updater
