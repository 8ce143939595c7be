#pragma once
// The application context the shell is built from: identity, the embedded front end, the plug-in
// settings and the permission tables. Built once at start and read-only after.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The loopback address the dev-server mode loads its pages from, kept parsed.
struct DevServerUrl {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path;
  // "scheme://host:port", what a page of the dev server's URL begins with.
  std::string origin() const;
};

// Where the windows' pages come from: the table built into the program, or the front end's dev
// server (a build configured for front-end work).
enum class FrontendSource { Embedded, DevServer };

// The configuration the shell is built from. Everything not named here is off or empty: no window
// is declared (the program opens "main" itself), no content-security policy, no hooks run before
// development or a build.
struct AppConfiguration {
  // Identity.
  std::string product_name = "Corvane";
  std::string version;
  std::string identifier = "com.halvik.corvane";
  // Development and front end.
  DevServerUrl dev_url;
  FrontendSource frontend_source = FrontendSource::Embedded;
  std::string frontend_dist = "../dist";  // relative to the desktop program's sources
  // Security: no policy, so the asset table's script hashes are never put into a page.
  std::optional<std::string> content_security_policy;
  // Bundle.
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
  // plug-in name -> settings: "deep-link" {"desktop": {"schemes": ["corvane"]}}, "updater" {"pubkey": ...}
  nlohmann::json plugin_settings;

  // The origin of the pages that are ours besides the asset scheme: the dev server's in the
  // dev-server mode, empty otherwise.
  std::string dev_page_origin() const;
};

struct PackageIdentity {
  std::string name = "Corvane";
  SemanticVersion version;
  static constexpr std::string_view kAuthors = "halvik";
  static constexpr std::string_view kDescription = "HTTP/HTTPS Proxy Debugger";
  static constexpr std::string_view kPackageName = "corvane";
};

struct AppContext {
  AppConfiguration configuration;
  PackageIdentity package;
  WindowIcon default_window_icon;
  FrontendAssets assets;

  const std::string& product_name() const { return configuration.product_name; }
  const std::string& identifier() const { return configuration.identifier; }
  const SemanticVersion& version() const { return package.version; }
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
