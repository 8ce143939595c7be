#pragma once
// The application context the shell is built from: identity, the embedded front end, the plug-in
// settings and the permission tables. Built once at start and read-only after.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "context/assets.h"

namespace corvane::context {

// The asset scheme of our own pages. Not the deep-link scheme "corvane": a link from outside must
// never load a page that holds the command client.
inline constexpr std::string_view kAssetScheme = "corvane-app";
inline constexpr std::string_view kDeepLinkScheme = "corvane";

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  static std::expected<SemanticVersion, std::string> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
  // Release order on the numbers; a pre-release sorts before its release.
  friend bool operator<(const SemanticVersion& a, const SemanticVersion& b);
};

struct WindowIcon {
  std::span<const uint8_t> rgba;  // 4 bytes a pixel, row by row
  uint32_t width = 0, height = 0;
};

struct AppContext {
  std::string product_name = "Corvane";
  std::string identifier = "com.halvik.corvane";
  std::string package_name = "corvane";
  SemanticVersion version;
  // plug-in name -> settings: "deep-link" {"desktop": {"schemes": ["corvane"]}}, "updater" {"pubkey": ...}
  nlohmann::json plugin_settings;
  WindowIcon default_window_icon;
  FrontendAssets assets;

  // The updater's public key; empty when the build set none.
  std::string updater_pubkey() const;
};

// Builds the context from the build's fixed values; `version` is the package version text. A
// version that does not parse fails.
std::expected<AppContext, std::string> build_app_context(std::string_view version, FrontendAssets assets);

// Builds it on a thread of its own with an 8 MiB stack and waits: on a failure to start the thread
// it ends the process with "unable to create thread with 8MiB stack"; on a failed build it writes
// one line to standard error and exits with status 101.
AppContext build_app_context_or_exit(std::string_view version, FrontendAssets assets);

}  // namespace corvane::context
